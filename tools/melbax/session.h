// One run of melbax: loads the driver, declares, opens the port, runs the
// command and closes the port again. The work is here; what is shown of it
// goes to the printer (results) and the message view (driver messages).
//
// session.cpp: the run itself; commands.cpp: the commands on declared
// variables and stations; scan.cpp: the scan.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "melbax/driver.h"
#include "melbax/instance.h"
#include "message_view.h"
#include "options.h"
#include "plant_writer.h"
#include "printer.h"
#include "scan_summary.h"
#include "tool_io.h"

namespace melbax::tool {

inline constexpr int kBadArguments = 2;

// The line of --baud and the rest, over the driver's default.
LineSettings GivenLine(const Options& o, const Driver& driver);

class Session {
 public:
  Session(const Options& options, ToolIo& io, Printer& printer)
      : o_(options),
        io_(io),
        printer_(printer),
        view_(io.err, options.verbosity, printer.carriesMessages()) {}

  int Run();

 private:
  bool stopping() const { return io_.stop != nullptr && *io_.stop != 0; }
  // A run a signal cut short ends as a shell reports a program that signal
  // ended: 128 and its number, 130 after Ctrl-C.
  int StoppedStatus() const { return 128 + static_cast<int>(*io_.stop); }
  void Error(const std::string& text) { io_.err << "melbax: " << text << "\n"; }
  void Note(const std::string& text) {
    if (o_.verbosity == Verbosity::kVerbose) Error(text);
  }
  int Worse(const Outcome& outcome) {
    worst_ = std::max(worst_, static_cast<int>(outcome.severity()));
    return worst_;
  }

  bool LoadDriver();
  int Info();
  bool Declare(std::vector<Variable>& variables);
  bool OpenPort();
  // --timeout, or for a scan a time-out that fits the line.
  uint32_t ReplyTimeout(const LineSettings& line) const;
  int Read(std::vector<Variable>& variables);
  int Write(const Variable& variable);
  int Status();
  int Reset();
  int Monitor(std::vector<Variable>& variables);
  int Scan();
  bool OpenScanPort(const LineSettings& line);
  void WritePlant(const std::vector<ScanSetting>& settings,
                  const std::optional<PlantCut>& cut);
  void Finish();

  const Options& o_;
  ToolIo& io_;
  Printer& printer_;
  MessageView view_;
  std::shared_ptr<Driver> driver_;
  std::unique_ptr<Instance> instance_;
  std::string portName_;
  int worst_ = 0;
};

}  // namespace melbax::tool

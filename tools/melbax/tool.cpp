#include "tool.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "format.h"
#include "melbax/address.h"
#include "melbax/driver.h"
#include "melbax/instance.h"
#include "message_view.h"
#include "monitor_view.h"
#include "options.h"
#include "plant_writer.h"
#include "port_hint.h"
#include "printer.h"
#include "scan_progress.h"

namespace melbax::tool {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBadArguments = 2;

// How long a scan waits for a reply unless told (--timeout): the driver
// starts waiting as soon as the request is handed to the port, so the wait
// covers the request's five characters and the reply's first one on the
// line, and a margin for the controller's answer and the adapter.
uint32_t ScanTimeoutMs(const LineSettings& line) {
  constexpr int64_t kCharacters = 6;
  constexpr int64_t kMarginMs = 25;
  const int64_t parity = (line.parity & 0xFF) == 0 ? 0 : 1;
  // In halves of a bit, for one and a half stop bits.
  const int64_t stopHalves = (line.stopBits & 0xFF) == 0   ? 2
                             : (line.stopBits & 0xFF) == 1 ? 3
                                                           : 4;
  const int64_t halves = 2 * (1 + (line.byteSize & 0xFF) + parity) + stopHalves;
  const int64_t baud = std::max<int64_t>(line.baudRate, 1);
  const int64_t lineMs =
      (kCharacters * halves * 1000 + 2 * baud - 1) / (2 * baud);
  return static_cast<uint32_t>(std::min<int64_t>(lineMs + kMarginMs, 60000));
}

const char* const kSimulatorHint =
    "no controller at hand? start the simulator r2600-sim in another "
    "terminal and give the port it prints";

void SleepInSlices(milliseconds total, const volatile std::sig_atomic_t* stop) {
  const auto end = Steady::now() + total;
  while ((stop == nullptr || *stop == 0)) {
    const auto left = end - Steady::now();
    if (left <= Steady::duration::zero()) return;
    const auto slice = std::min<Steady::duration>(left, milliseconds(50));
    timespec request{};
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    request.tv_sec = static_cast<time_t>(nanos / 1000000000);
    request.tv_nsec = static_cast<long>(nanos % 1000000000);
    nanosleep(&request, nullptr);  // a signal ends it early: fine
  }
}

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
  uint32_t ReplyTimeout(const LineSettings& line) const {
    return o_.command == Command::kScan && !o_.timeoutGiven
               ? ScanTimeoutMs(line)
               : o_.timeoutMs;
  }
  int Read(std::vector<Variable>& variables);
  int Write(const Variable& variable);
  int Status();
  int Reset();
  int Monitor(std::vector<Variable>& variables);
  int Scan();
  bool OpenScanPort(const LineSettings& line);
  void WritePlant(const std::vector<ScanSetting>& settings);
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

bool Session::LoadDriver() {
  const std::string path =
      o_.driverPath.empty() ? DefaultDriverPath() : o_.driverPath;
  std::string error;
  driver_ = Driver::Load(path, error);
  if (!driver_) {
    Error("cannot load the driver: " + error);
    Error("name the driver library with --driver PATH or KAVIROS_DRIVER");
    return false;
  }
  Note("driver " + driver_->path() + " (" + driver_->deviceName() + ")");
  instance_ = std::make_unique<Instance>(driver_);
  instance_->SetMessageObserver([this](const Message& m) { view_.Arrived(m); });
  if (o_.trace) {
    instance_->SetTraceSink([this](const TraceEvent& e) { view_.Trace(e); });
  }
  return true;
}

// The default path is found beside libmelbax, as .../bin/../lib/...: shown
// without the detour.
std::string CanonicalPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical =
      std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

int Session::Info() {
  printer_.Info(*driver_, CanonicalPath(driver_->path()));
  return 0;
}

// Addresses are checked against the driver before the port is touched.
bool Session::Declare(std::vector<Variable>& variables) {
  view_.set(MessageView::Show::kHold);
  const Outcome started = instance_->Start();
  view_.set(MessageView::Show::kLive);
  if (!started.ok()) {
    view_.Held(started);
    Error("the driver did not start (result " + std::to_string(started.result) +
          ")");
    Worse(started);
    return false;
  }
  for (const Target& target : o_.targets) {
    Variable variable;
    const Outcome declared =
        instance_->Declare(target.text, target.type(), variable);
    if (!declared.ok()) {
      Error("address " + target.text + " (" + DataTypeName(target.type()) +
            ") was refused (result " + std::to_string(declared.result) + ")");
      Worse(declared);
      return false;
    }
    variables.push_back(std::move(variable));
  }
  return true;
}

// The line of --baud and the rest, over the driver's default.
LineSettings GivenLine(const Options& o, const Driver& driver) {
  LineSettings line = driver.info().line;
  if (o.baud) line.baudRate = *o.baud;
  if (o.dataBits) line.byteSize = *o.dataBits;
  if (o.parity) line.parity = *o.parity;
  if (o.stopBits) line.stopBits = *o.stopBits;
  return line;
}

bool Session::OpenPort() {
  const LineSettings line = o_.command == Command::kScan && !o_.settings.empty()
                                ? o_.settings.front()
                                : GivenLine(o_, *driver_);
  const uint32_t timeout = ReplyTimeout(line);
  const PortConfig port{portName_, line, timeout};
  Note("port " + portName_ + ", " + FormatLine(port.line) +
       ", reply time-out " + std::to_string(timeout) + " ms");
  view_.set(MessageView::Show::kHold);
  const Outcome opened = instance_->Start(port);
  view_.set(MessageView::Show::kLive);
  if (opened.ok()) return true;
  view_.Held(opened);
  const PortDiagnosis diagnosis = DiagnosePort(portName_);
  Error("could not open port " + o_.port + " (result " +
        std::to_string(opened.result) + "): " + PortHint(diagnosis));
  if (diagnosis.trouble != PortTrouble::kBusy &&
      diagnosis.trouble != PortTrouble::kNoPermission) {
    Error(kSimulatorHint);
  }
  Worse(opened);
  return false;
}

int Session::Read(std::vector<Variable>& variables) {
  for (Variable& variable : variables) {
    const Outcome outcome = instance_->Read(variable);
    Worse(outcome);
    printer_.Read({Clock::now(), variable, outcome});
    if (stopping()) break;
  }
  return worst_;
}

int Session::Write(const Variable& variable) {
  const Outcome outcome = instance_->Write(variable, o_.value);
  Worse(outcome);
  printer_.Written({Clock::now(), variable, o_.value, outcome});
  return worst_;
}

int Session::Status() {
  uint16_t status = 0;
  const Outcome outcome = instance_->ReadStatus(o_.station, status);
  Worse(outcome);
  printer_.Status({Clock::now(), o_.station,
                   outcome.ok() ? std::optional(status) : std::nullopt,
                   outcome});
  return worst_;
}

int Session::Reset() {
  const Outcome outcome = instance_->Reset(o_.station);
  Worse(outcome);
  printer_.Reset({Clock::now(), o_.station, std::nullopt, outcome});
  return worst_;
}

int Session::Monitor(std::vector<Variable>& variables) {
  if (printer_.drawsTable()) view_.set(MessageView::Show::kFooter);
  std::vector<MonitorRow> rows;
  for (Variable& variable : variables) {
    MonitorRow row;
    row.variable = std::move(variable);
    row.last.result = -1;
    rows.push_back(std::move(row));
  }

  const auto start = Steady::now();
  const auto interval = milliseconds(o_.intervalMs);
  std::optional<Steady::time_point> deadline;
  if (o_.durationS) {
    deadline = start + std::chrono::duration_cast<Steady::duration>(
                           std::chrono::duration<double>(*o_.durationS));
  }
  for (int64_t polls = 1;; ++polls) {
    const auto pollStart = Steady::now();
    for (MonitorRow& row : rows) {
      row.last = instance_->Read(row.variable);
      Worse(row.last);
      ++row.reads;
      if (row.last.ok()) {
        row.lastGood = Steady::now();
      } else {
        ++row.failed;
      }
    }
    const TableHeading heading{o_.port, o_.intervalMs, polls};
    const bool footer = o_.verbosity != Verbosity::kQuiet;
    printer_.Poll({heading, rows, footer ? &view_.last() : nullptr});
    // A closed pipe ends the run like Ctrl-C.
    if (!io_.out || stopping()) break;
    if (o_.count && polls >= *o_.count) break;
    const auto next = pollStart + interval;
    if (deadline && next >= *deadline) break;
    const auto wait = next - Steady::now();
    if (wait > Steady::duration::zero()) {
      const auto ms = std::chrono::ceil<milliseconds>(wait);
      if (io_.sleep) {
        io_.sleep(ms);
      } else {
        SleepInSlices(ms, io_.stop);
      }
    }
    if (stopping()) break;
  }
  view_.set(MessageView::Show::kLive);
  return worst_;
}

// Each setting after the first: the port again, at that setting.
bool Session::OpenScanPort(const LineSettings& line) {
  const PortConfig port{portName_, line, ReplyTimeout(line)};
  Note("port " + portName_ + ", " + FormatLine(line) + ", reply time-out " +
       std::to_string(port.readTimeoutMs) + " ms");
  view_.set(MessageView::Show::kHold);
  const Outcome opened = instance_->Start(port);
  view_.set(MessageView::Show::kLive);
  if (opened.ok()) return true;
  view_.Held(opened);
  Error("could not open port " + o_.port + " at " + FormatLine(line) +
        " (result " + std::to_string(opened.result) + ")");
  Worse(opened);
  return false;
}

// Every station of the range at every setting, with the status read: the
// shortest request a controller must answer. Silent stations are the rule
// here, so their messages are shown only when asked for (--verbose).
int Session::Scan() {
  std::vector<ScanSetting> settings;
  for (const LineSettings& line : o_.settings.empty()
                                      ? std::vector{GivenLine(o_, *driver_)}
                                      : o_.settings) {
    settings.push_back({line, {}, {}, 0, o_.lastStation - o_.firstStation + 1});
  }
  const int total = static_cast<int>(settings.size()) * settings.front().total;
  ScanProgress progress(
      io_.err,
      io_.errIsTerminal && !o_.trace && o_.verbosity != Verbosity::kVerbose,
      io_.terminalColumns);
  if (o_.verbosity != Verbosity::kVerbose) view_.set(MessageView::Show::kHold);
  int done = 0;
  int found = 0;
  bool portFailed = false;
  for (size_t i = 0; i < settings.size() && !stopping() && !portFailed; ++i) {
    ScanSetting& setting = settings[i];
    if (i > 0) {
      progress.Clear();
      if (!OpenScanPort(setting.line)) break;
      if (o_.verbosity != Verbosity::kVerbose) {
        view_.set(MessageView::Show::kHold);
      }
    }
    const std::string lineText = ScanLineText(setting.line);
    for (int station = o_.firstStation;
         station <= o_.lastStation && !stopping(); ++station) {
      progress.Show(lineText, station, done, total, found);
      uint16_t status = 0;
      const Outcome outcome = instance_->ReadStatus(station, status);
      ++done;
      ++setting.tried;
      const Cause cause = outcome.cause();
      if (IsPortFault(cause)) {
        progress.Clear();
        view_.Held(outcome);
        Error("the port failed during the scan (" +
              std::string(CauseName(cause)) + ")");
        Worse(outcome);
        portFailed = true;
        break;
      }
      if (cause == Cause::kNotAnswered) continue;
      progress.Clear();
      if (outcome.ok()) {
        setting.answered.push_back(station);
        ++found;
        printer_.ScanReply(
            {Clock::now(), setting.line, station, status, outcome});
      } else {
        setting.garbled.push_back(station);
        printer_.ScanReply(
            {Clock::now(), setting.line, station, std::nullopt, outcome});
      }
    }
  }
  progress.Clear();
  view_.set(MessageView::Show::kLive);
  // A Ctrl-C after the last station has cut nothing short.
  const bool cut = std::any_of(settings.begin(), settings.end(),
                               [](const auto& s) { return s.tried < s.total; });
  printer_.ScanSummary({settings, stopping() && cut});
  if (!o_.plantPath.empty()) WritePlant(settings);
  if (worst_ == 0 && found == 0) worst_ = 1;
  return worst_;
}

// What was found, even when Ctrl-C cut the scan short.
void Session::WritePlant(const std::vector<ScanSetting>& settings) {
  const ScanSetting* best = BestSetting(settings);
  if (best == nullptr) {
    Error("no station answered: no plant file written");
    return;
  }
  PlantStart start{o_.port, best->line, best->answered, {}};
  for (const ScanSetting& s : settings) {
    if (&s == best || s.answered.empty()) continue;
    std::string stations;
    for (const int station : s.answered) {
      stations += (stations.empty() ? "" : ", ") + StationText(station);
    }
    start.elsewhere.push_back(ScanLineText(s.line) + ": " + stations);
  }
  std::string error;
  if (!WriteNewFile(o_.plantPath, StartingPlant(start), error)) {
    Error(error);
    worst_ = std::max(worst_, kBadArguments);
    return;
  }
  Note("plant file " + o_.plantPath + " written");
}

void Session::Finish() {
  if (!instance_) return;
  view_.set(MessageView::Show::kHold);
  const Outcome ended = instance_->End();
  view_.set(MessageView::Show::kLive);
  if (!ended.ok()) {
    view_.Held(ended);
    Error("closing the port failed (result " + std::to_string(ended.result) +
          ")");
    Worse(ended);
  }
}

int Session::Run() {
  if (o_.command != Command::kInfo) {
    if (o_.port.empty()) {
      Error("no port given: name one with --port, e.g. --port ttyUSB0");
      Error(kSimulatorHint);
      return kBadArguments;
    }
    std::string error;
    portName_ = DriverPortName(o_.port, error);
    if (portName_.empty()) {
      Error(error);
      return kBadArguments;
    }
  }
  // A file in the way is refused before a scan takes its time.
  if (!o_.plantPath.empty()) {
    const std::string trouble = NewFileTrouble(o_.plantPath);
    if (!trouble.empty()) {
      Error(trouble);
      return kBadArguments;
    }
  }
  if (!LoadDriver()) return kBadArguments;
  if (o_.command == Command::kInfo) return Info();
  if (portName_ != o_.port) Note("port " + o_.port + " is " + portName_);

  std::vector<Variable> variables;
  if (!Declare(variables) || !OpenPort()) {
    Finish();
    return worst_;
  }
  switch (o_.command) {
    case Command::kRead:
    case Command::kBlock:
      Read(variables);
      break;
    case Command::kWrite:
      Write(variables.front());
      break;
    case Command::kStatus:
      Status();
      break;
    case Command::kReset:
      Reset();
      break;
    case Command::kMonitor:
      Monitor(variables);
      break;
    case Command::kScan:
      Scan();
      break;
    case Command::kHelp:
    case Command::kVersion:
    case Command::kInfo:
      break;
  }
  Finish();
  return worst_;
}

}  // namespace

int RunTool(const std::vector<std::string>& args, ToolIo& io) {
  const ParseResult parsed = ParseCommandLine(args);
  if (!parsed.options) {
    io.err << "melbax: " << parsed.error << "\n"
           << "Run 'melbax --help' for the commands and options.\n";
    return kBadArguments;
  }
  if (parsed.options->command == Command::kHelp) {
#ifdef _WIN32
    io.out << UsageText(true);
#else
    io.out << UsageText(false);
#endif
    return 0;
  }
  if (parsed.options->command == Command::kVersion) {
    io.out << "melbax " << KAVIROS_VERSION << "\n";
    return 0;
  }
  const Options& o = *parsed.options;
  // Only a person watching gets the table: a trace or verbose messages
  // would scroll it away.
  const bool table =
      io.outIsTerminal && !o.trace && o.verbosity != Verbosity::kVerbose;
  const std::unique_ptr<Printer> printer =
      o.json ? MakeJsonPrinter(io.out)
             : MakeTextPrinter(io.out, table, io.terminalColumns);
  Session session(o, io, *printer);
  return session.Run();
}

}  // namespace melbax::tool

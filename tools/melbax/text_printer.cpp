/*
 * Prints results as plain text lines: a head column of address and type, or of station, then the
 * value or the failure as "result N". Poll either redraws the live table through MonitorTable or
 * writes CSV lines, chosen by table_ at construction. The class sits in an anonymous namespace and
 * is made only through MakeTextPrinter.
 */
#include <cstdio>

#include "printer.h"

namespace melbax::tool {
namespace {

// "0110     uint16  ": the address and type columns of a result line.
std::string Head(const Variable& variable) {
  char head[64];
  // The address is padded to 8 columns and the type to 7, each followed by a space; longer text
  // widens its column, and the whole is cut to fit the 64-byte buffer.
  std::snprintf(head, sizeof head, "%-8s %-7s ", variable.address().c_str(),
                DataTypeName(variable.type()));
  return head;
}

std::string StationHead(int station) {
  char head[32];
  // e.g. station 26 gives "station 1A  ".
  std::snprintf(head, sizeof head, "station %02X  ", station);
  return head;
}

std::string Result(const Outcome& outcome) {
  return "result " + std::to_string(outcome.result);
}

class TextPrinter : public Printer {
 public:
  TextPrinter(std::ostream& out, bool table, int columns)
      : out_(out), table_(table), columns_(columns) {}

  void Info(const Driver& driver, const std::string& path) override {
    const DriverInfo& info = driver.info();
    out_ << "driver:        " << path << "\n"
         << "device:        " << driver.deviceName() << "\n"
         << "default line:  " << FormatLine(info.line) << "\n"
         << "instance size: " << info.instanceSize << " bytes\n"
         << driver.banner();
    // The banner is printed as given, with a newline added only if it lacks one.
    if (!driver.banner().ends_with('\n')) out_ << "\n";
  }

  void Read(const ReadRecord& r) override {
    out_ << Head(r.variable)
         << (r.outcome.ok() ? FormatValue(r.variable)
                            : "failed: " + Result(r.outcome))
         << "\n";
  }

  void Written(const WriteRecord& r) override {
    out_ << Head(r.variable)
         << (r.outcome.ok() ? "written "
                            : "not written: " + Result(r.outcome) + ", value ")
         << FormatValue(r.variable.type(), r.value) << "\n";
  }

  void Status(const StationRecord& r) override {
    out_ << StationHead(r.station)
         << (r.status ? "status " + FormatStatus(*r.status)
                      : "status not read: " + Result(r.outcome))
         << "\n";
  }

  void Reset(const StationRecord& r) override {
    out_ << StationHead(r.station)
         << (r.outcome.ok() ? std::string("reset sent")
                            : "reset failed: " + Result(r.outcome))
         << "\n";
  }

  void Poll(const PollRecord& r) override {
    if (table_) {
      view_.Draw(out_, r.heading, r.rows, r.footer, columns_);
    } else {
      // The third argument is true only on the first poll.
      WriteCsvLine(out_, r.rows, r.heading.poll == 1);
    }
  }

  void ScanReply(const ScanRecord& r) override {
    out_ << ScanLineText(r.line) << "  " << StationHead(r.station)
         << (r.status ? "status " + FormatStatus(*r.status)
                      : "garbled reply: " + Result(r.outcome) + " (" +
                            CauseName(r.outcome.cause()) + ")")
         << "\n";
    // Flushed so each reply shows as the scan reaches it, before the next station is asked.
    out_.flush();
  }

  void ScanSummary(const ScanSummaryRecord& r) override {
    out_ << ScanSummaryText(r.settings, r.stopped) << "\n";
  }

  // Session hands this to its message view, so driver messages are not folded into these text
  // results.
  bool carriesMessages() const override { return false; }
  bool drawsTable() const override { return table_; }

 private:
  std::ostream& out_;
  bool table_;
  int columns_;
  MonitorTable view_;
};

}  // namespace

std::unique_ptr<Printer> MakeTextPrinter(std::ostream& out, bool table,
                                         int columns) {
  return std::make_unique<TextPrinter>(out, table, columns);
}

}  // namespace melbax::tool

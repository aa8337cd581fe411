/*
 * Prints each command's records as one compact JSON object per line, building the object with the
 * json_output functions and writing its dump followed by a newline. Info replaces the driver field
 * from InfoJson with the path it is given. Poll stamps its object with the current time rather
 * than a record time. Poll and ScanReply flush after each line, so a reader on a pipe gets each
 * poll or reply as it happens. carriesMessages is true and drawsTable false, so the caller knows
 * the records carry the messages and no live table is drawn.
 */
#include "json_output.h"
#include "printer.h"

namespace melbax::tool {
namespace {

class JsonPrinter : public Printer {
 public:
  explicit JsonPrinter(std::ostream& out) : out_(out) {}

  void Info(const Driver& driver, const std::string& path) override {
    Json info = InfoJson(driver);
    info["driver"] = path;
    Line(info);
  }
  void Read(const ReadRecord& r) override {
    Line(VariableJson(r.time, r.variable, r.outcome));
  }
  void Written(const WriteRecord& r) override {
    Line(WrittenJson(r.time, r.variable, r.value, r.outcome));
  }
  void Status(const StationRecord& r) override {
    Line(StatusJson(r.time, r.station, r.status, r.outcome));
  }
  void Reset(const StationRecord& r) override {
    Line(ResetJson(r.time, r.station, r.outcome));
  }
  void Poll(const PollRecord& r) override {
    Line(PollJson(Clock::now(), r.rows, r.heading.poll));
    out_.flush();
  }
  void ScanReply(const ScanRecord& r) override {
    Line(ScanReplyJson(r.time, r.line, r.station, r.status, r.outcome));
    out_.flush();
  }
  void ScanSummary(const ScanSummaryRecord& r) override {
    Line(ScanSummaryJson(r.settings, r.stopped));
  }
  bool carriesMessages() const override { return true; }
  bool drawsTable() const override { return false; }

 private:
  // dump() with no indent keeps the whole object on one line, which is what makes the output one
  // JSON object per line.
  void Line(const Json& j) { out_ << j.dump() << "\n"; }

  std::ostream& out_;
};

}  // namespace

std::unique_ptr<Printer> MakeJsonPrinter(std::ostream& out) {
  return std::make_unique<JsonPrinter>(out);
}

}  // namespace melbax::tool

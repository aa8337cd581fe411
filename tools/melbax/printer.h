// What melbax's commands produce, and the printers that show it. A command
// hands over records; it never knows which printer is in use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "format.h"
#include "melbax/driver.h"
#include "melbax/instance.h"
#include "monitor_view.h"
#include "scan_summary.h"

namespace melbax::tool {

struct ReadRecord {
  Clock::time_point time;
  const Variable& variable;
  const Outcome& outcome;
};

struct WriteRecord {
  Clock::time_point time;
  const Variable& variable;
  int64_t value;
  const Outcome& outcome;
};

// Status and reset; `status` only where it was read.
struct StationRecord {
  Clock::time_point time;
  int station;
  std::optional<uint16_t> status;
  const Outcome& outcome;
};

// A station that replied to a scan: validly (`status` read), or garbled.
struct ScanRecord {
  Clock::time_point time;
  const LineSettings& line;
  int station;
  std::optional<uint16_t> status;
  const Outcome& outcome;
};

struct ScanSummaryRecord {
  const std::vector<ScanSetting>& settings;
  bool stopped;  // by Ctrl-C, before every station was asked
};

struct PollRecord {
  const TableHeading& heading;
  const std::vector<MonitorRow>& rows;
  const std::string* footer;  // the last driver message, if shown
};

class Printer {
 public:
  virtual ~Printer() = default;
  // `path` is the driver's path as it is to be shown.
  virtual void Info(const Driver& driver, const std::string& path) = 0;
  virtual void Read(const ReadRecord& record) = 0;
  virtual void Written(const WriteRecord& record) = 0;
  virtual void Status(const StationRecord& record) = 0;
  virtual void Reset(const StationRecord& record) = 0;
  virtual void Poll(const PollRecord& record) = 0;
  virtual void ScanReply(const ScanRecord& record) = 0;
  virtual void ScanSummary(const ScanSummaryRecord& record) = 0;
  // The records carry the driver's messages: they are not also shown as
  // they come.
  virtual bool carriesMessages() const = 0;
  // Polls are redrawn in place, with the last message under them.
  virtual bool drawsTable() const = 0;
};

// Lines for people; monitor's polls as a table (`table`) or CSV.
std::unique_ptr<Printer> MakeTextPrinter(std::ostream& out, bool table,
                                         int columns);
// One JSON object per line.
std::unique_ptr<Printer> MakeJsonPrinter(std::ostream& out);

}  // namespace melbax::tool

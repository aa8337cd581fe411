// How monitor shows its polls to people: a table redrawn in place on a
// terminal, CSV lines into a pipe or file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "melbax/driver.h"
#include "melbax/instance.h"

namespace melbax::tool {

struct MonitorRow {
  Variable variable;
  Outcome last;  // of the latest read; result -1 before the first
  int64_t reads = 0;
  int64_t failed = 0;  // reads that ended without a value
  std::optional<std::chrono::steady_clock::time_point> lastGood;
};

struct TableHeading {
  std::string port;
  int64_t intervalMs = 0;
  int64_t poll = 0;
};

class MonitorTable {
 public:
  // `footer` is the last driver message, or null for none shown.
  void Draw(std::ostream& out, const TableHeading& heading,
            const std::vector<MonitorRow>& rows, const std::string* footer,
            int columns);

 private:
  int lines_ = 0;  // drawn last time, to go back up over
};

void WriteCsvLine(std::ostream& out, const std::vector<MonitorRow>& rows,
                  bool header);

}  // namespace melbax::tool

// What a scan found at each line setting, and the one sentence that says
// so ("2 stations answered at 9600 8E1: 01, 07; none at 4800 8E1").
#pragma once

#include <string>
#include <vector>

#include "melbax/driver.h"

namespace melbax::tool {

struct ScanSetting {
  LineSettings line;
  std::vector<int> answered;
  // Something replied, but never validly: often a controller at another
  // line setting.
  std::vector<int> garbled;
  int tried = 0;  // stations asked so far
  int total = 0;  // stations in the range
};

// "9600 8E1"
std::string ScanLineText(const LineSettings& line);

// The summary line, without its newline. `stopped`: Ctrl-C ended the scan.
std::string ScanSummaryText(const std::vector<ScanSetting>& settings,
                            bool stopped);

// The setting with the most stations that answered (the first of equals),
// or null when none answered anywhere.
const ScanSetting* BestSetting(const std::vector<ScanSetting>& settings);

}  // namespace melbax::tool

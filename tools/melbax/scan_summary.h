// What a scan found at each line setting, and the one sentence that says
// so ("2 stations answered at 9600 8E1: 01, 07; none at 4800 8E1").
#pragma once

#include <cstdint>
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
  // Replies that came after the reply time-out, during a later station's
  // turn, from these stations; the longest since its request.
  std::vector<int> late;
  int64_t longestLateMs = 0;
};

// Notes a late reply of `station`, `afterMs` since its request.
void AddLateReply(ScanSetting& setting, int station, int64_t afterMs);

// A reply time-out that would have waited for the latest reply seen, with
// half as much again for a margin, in whole tens of milliseconds.
uint32_t LongerTimeoutMs(int64_t longestLateMs);

// "9600 8E1"
std::string ScanLineText(const LineSettings& line);

// The summary line, without its newline. `stopped`: Ctrl-C ended the scan.
std::string ScanSummaryText(const std::vector<ScanSetting>& settings,
                            bool stopped);

// The setting with the most stations that answered (the first of equals),
// or null when none answered anywhere.
const ScanSetting* BestSetting(const std::vector<ScanSetting>& settings);

}  // namespace melbax::tool

// The soak runner's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kaviros::soak {

struct Options {
  uint64_t transactions = 20000;
  double minutes = 0;  // 0: no limit
  uint64_t seed = 1;
  uint32_t timeoutMs = 25;
  double faultRate = 0.25;
  std::string driver;
  uint64_t progress = 0;
  bool showWrong = false;  // the telegrams behind every wrong value
};

// Options, or the exit status to leave with at once (0 after --help or
// --version, 2 for bad arguments); messages go to stdout or stderr.
std::optional<int> ParseOptions(int argc, char** argv, Options* options);

}  // namespace kaviros::soak

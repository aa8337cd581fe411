// The command line of melbax, parsed and checked before any driver call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "melbax/address.h"
#include "melbax/instance.h"

namespace melbax::tool {

enum class Command {
  kHelp,
  kVersion,
  kInfo,
  kRead,
  kWrite,
  kBlock,
  kStatus,
  kReset,
  kMonitor,
  kScan
};

enum class Verbosity { kQuiet, kNormal, kVerbose };

// ADDR[:TYPE] as given.
using Target = Address;

struct Options {
  Command command = Command::kHelp;
  std::vector<Target> targets;  // read, write, block, monitor
  int64_t value = 0;            // write
  int station = 0;              // status, reset

  std::string port;  // empty: none given
  std::optional<int16_t> baud;
  std::optional<uint16_t> dataBits;
  std::optional<uint16_t> parity;    // line-record code
  std::optional<uint16_t> stopBits;  // line-record code
  uint32_t timeoutMs = 1000;
  std::string driverPath;  // empty: the default
  bool trace = false;
  bool json = false;  // one JSON object per variable or poll
  Verbosity verbosity = Verbosity::kNormal;

  int64_t intervalMs = 1000;
  std::optional<int64_t> count;
  std::optional<double> durationS;

  // scan: the stations tried, the line settings (empty: the line of
  // --baud and the rest), and where to write a starting plant file.
  int firstStation = 0;
  int lastStation = kLastStation;
  std::vector<LineSettings> settings;
  std::string plantPath;  // empty: none
  bool timeoutGiven = false;
};

// Options, or the message that explains what is wrong (exit status 2).
struct ParseResult {
  std::optional<Options> options;
  std::string error;
};

ParseResult ParseCommandLine(const std::vector<std::string>& args);

// Decimal or 0x hexadecimal, with an optional sign.
std::optional<int64_t> ParseInteger(const std::string& text);

// The --help text; Windows names its ports COMn.
std::string UsageText(bool windows);

// Every option and command the parser knows, for completion and its test.
std::vector<std::string> OptionNames();
std::vector<std::string> CommandNames();

}  // namespace melbax::tool

#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "line_setting.h"
#include "option_names.h"

namespace melbax::tool {

namespace {

const char* const kUsageHead =
    R"(usage: melbax [OPTIONS] COMMAND [ARGUMENTS]

Reads and writes the parameters of R2600/R2601 process controllers on a
serial line, through the KAVIROS driver.

Commands:
  info                     the driver's device name, banner and default line
  read ADDR[:TYPE]...      read variables and print their values
  write ADDR[:TYPE] VALUE  write one value (decimal, or hexadecimal with 0x)
  block ADDR               read the cycle values F0 to F3 in one exchange
                           (ADDR is the station followed by F0, e.g. 01F0)
  status STATION           read the equipment status byte (F5) of a station
  reset STATION            send the reset telegram (F4) to a station
  monitor ADDR[:TYPE]...   read variables again and again: on a terminal a
                           table updated in place, into a pipe or file one
                           CSV line per poll; Ctrl-C stops
  scan                     ask every station (00 to FA, or --stations) for
                           its status byte at each line setting (--settings)
                           and list those that answer; Ctrl-C stops

Addresses (hexadecimal, as the controller counts):
  SSPP     station SS (00 to FA, or FF for all) and parameter index PP
  SSPPBB   bit BB (two decimal digits) of that parameter
  e.g. 0110 is parameter 10 of station 01, 011003 its bit 3, 01F0 the first
  cycle value. A station on its own (status, reset) is SS: 01, 1A, FF.

Types (ADDR:TYPE; the default is bit for SSPPBB, int16 for F0 to F3, else
uint16):
  uint16  8- or 16-bit value, 0 to 65535
  int16   8- or 16-bit value, -32768 to 32767 (8-bit values sign-extended)
  int32   32-bit value
  bit     one bit, 0 or 1
  block   the four cycle values F0 to F3

Options:
)";

const char* const kPortPosix =
    R"(  -p, --port NAME     serial port: a name under /dev (ttyS0, ttyUSB0, pts/7),
                      a path (/dev/ttyUSB0, or a link to one), or NUL
)";

const char* const kPortWindows =
    R"(  -p, --port NAME     serial port: COM1, COM2, ... (COM10 and above too), or
                      NUL
)";

const char* const kUsageOptions =
    R"(      --baud N        bits per second (default: the driver's, 9600)
      --data-bits N   4 to 8 (default 8)
      --parity P      none, odd, even, mark or space (default even)
      --stop-bits N   1, 1.5 or 2 (default 1)
      --timeout MS    how long to wait for each reply, in milliseconds
                      (default 1000); a read makes up to five attempts
      --driver PATH   the driver library (default: $KAVIROS_DRIVER, else
                      libkaviros.so beside libmelbax)
      --interval MS   monitor: time from one poll to the next (default 1000)
      --count N       monitor: stop after N polls
      --duration S    monitor: stop after S seconds
      --stations A-B  scan: only stations A to B (hexadecimal), e.g. 01-1F
      --settings LIST scan: line settings BAUD:DPS, separated by commas,
                      e.g. 9600:8E1,4800:8E1 (default: the line of --baud,
                      --data-bits, --parity and --stop-bits); unless
                      --timeout is given, each reply is waited for the
                      line time of six characters and 25 ms (32 ms at
                      9600 8E1)
      --plant FILE    scan: write a starting plant file for melbax-gateway
                      for the stations found (never replaces a file)
      --trace         print every telegram sent (>) and received (<) in hex,
                      with time stamps, on stderr
      --json          print one JSON object per variable (read, block,
                      write), station (status, reset, scan), driver (info),
                      poll (monitor: JSON lines) or scan summary, with the
                      driver's messages
  -q, --quiet         print no driver messages
  -v, --verbose       print every driver message, with time and level, and
                      what melbax does
  -h, --help          this text
      --version       the version of melbax

Driver messages go to stderr; by default those of commands that fail or
retry. Exit status: 0 done; 1 refused or failed, port and driver usable
(e.g. a wrong address, a value the controller refused); 2 severe (the port
would not open, no valid answer after all attempts) or bad arguments. scan
exits 0 when a station answered, 1 when none did, 2 when the port failed,
130 when Ctrl-C stopped it early.

)";

const char* const kSimulatorPosix =
    R"(No controller at hand? Start the simulator in another terminal:
  r2600-sim
It prints the port to use, e.g. /dev/pts/3. Then:
  melbax --port /dev/pts/3 read 0110 01F0
  melbax --port /dev/pts/3 monitor 01F0:block 0110 --interval 500
  melbax --port /dev/pts/3 scan --stations 00-0F
)";

const char* const kSimulatorWindows =
    R"(No controller at hand? Run the simulator r2600-sim on a Linux machine
and link it to a COM port, or use a pair of linked virtual COM ports:
  melbax --port COM3 read 0110 01F0
  melbax --port COM3 monitor 01F0:block 0110 --interval 500
)";

}  // namespace

std::string UsageText(bool windows) {
  return std::string(kUsageHead) + (windows ? kPortWindows : kPortPosix) +
         kUsageOptions + (windows ? kSimulatorWindows : kSimulatorPosix);
}

namespace {

bool ParseBounded(const std::string& option, const std::string& text,
                  int64_t min, int64_t max, int64_t& value,
                  std::string& error) {
  const std::optional<int64_t> parsed = ParseInteger(text);
  if (!parsed || *parsed < min || *parsed > max) {
    error = option + " " + text + ": expected a number from " +
            std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  value = *parsed;
  return true;
}

bool ParseDuration(const std::string& text, double& seconds) {
  if (text.empty()) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && seconds > 0 && seconds <= 1e7;
}

// The values as given on the command line, checked once parsing is done so
// that each error names the option and the value in one message.
struct Given {
  std::string port, baud, dataBits, parity, stopBits, timeout, driver;
  std::string interval, count, duration;
  std::string stations, settings, plant;
  bool help = false;
  bool version = false;
  std::string command;
  std::vector<std::string> words;
};

struct Checker {
  Options& o;
  std::string& error;
  bool Fail(std::string message) {
    error = std::move(message);
    return false;
  }
};

// A-B (or one station): two stations as the address model reads them, up
// to the last one a controller answers at.
bool ParseStationRange(const std::string& text, Options& o, Checker& c) {
  const size_t dash = text.find('-');
  const std::string first = text.substr(0, dash);
  const std::string last =
      dash == std::string::npos ? first : text.substr(dash + 1);
  for (const std::string& end : {first, last}) {
    const StationParse parsed = ParseStation(end);
    if (!parsed.station)
      return c.Fail("--stations " + text + ": " + parsed.error);
    if (*parsed.station > kLastStation) {
      return c.Fail("--stations " + text + ": station " + end +
                    " never answers (FB to FE are unused, FF reaches all "
                    "stations); the last one is " +
                    StationText(kLastStation));
    }
  }
  o.firstStation = *ParseStation(first).station;
  o.lastStation = *ParseStation(last).station;
  if (o.firstStation > o.lastStation) {
    return c.Fail("--stations " + text +
                  ": the first station comes after "
                  "the last");
  }
  return true;
}

// A comma-separated list of BAUD:DPS; a setting given twice counts once.
bool ParseSettings(const std::string& text, Options& o, Checker& c) {
  constexpr size_t kMaxSettings = 32;
  size_t from = 0;
  while (true) {
    const size_t comma = std::min(text.find(',', from), text.size());
    const kaviros::cli::LineSettingParse parsed =
        kaviros::cli::ParseLineSetting(
            std::string_view(text).substr(from, comma - from));
    if (!parsed.setting) return c.Fail("--settings: " + parsed.error);
    const LineSettings line{static_cast<int16_t>(parsed.setting->baud),
                            parsed.setting->dataBits, parsed.setting->stopBits,
                            parsed.setting->parity};
    const bool known =
        std::any_of(o.settings.begin(), o.settings.end(), [&](const auto& l) {
          return l.baudRate == line.baudRate && l.byteSize == line.byteSize &&
                 l.stopBits == line.stopBits && l.parity == line.parity;
        });
    if (!known) o.settings.push_back(line);
    if (o.settings.size() > kMaxSettings) {
      return c.Fail("--settings: at most " + std::to_string(kMaxSettings) +
                    " line settings");
    }
    if (comma == text.size()) return true;
    from = comma + 1;
  }
}

bool ApplyValues(const CLI::App& app, const Given& g, Checker& c) {
  Options& o = c.o;
  int64_t number = 0;
  const auto given = [&](const char* name) {
    return app.get_option(name)->count() > 0;
  };
  if (given("--port")) {
    if (g.port.empty()) return c.Fail("--port needs a name");
    o.port = g.port;
  }
  if (given("--baud")) {
    // The line record carries the rate as a signed 16-bit number.
    if (!ParseBounded("--baud", g.baud, 1, INT16_MAX, number, c.error)) {
      return false;
    }
    o.baud = static_cast<int16_t>(number);
  }
  if (given("--data-bits")) {
    if (!ParseBounded("--data-bits", g.dataBits, 4, 8, number, c.error)) {
      return false;
    }
    o.dataBits = static_cast<uint16_t>(number);
  }
  if (given("--parity")) {
    o.parity = kaviros::cli::ParityCode(g.parity);
    if (!o.parity) {
      return c.Fail("--parity " + g.parity +
                    ": expected none, odd, even, mark or space");
    }
  }
  if (given("--stop-bits")) {
    o.stopBits = kaviros::cli::StopBitsCode(g.stopBits);
    if (!o.stopBits) {
      return c.Fail("--stop-bits " + g.stopBits + ": expected 1, 1.5 or 2");
    }
  }
  if (given("--timeout")) {
    if (!ParseBounded("--timeout", g.timeout, 1, 60000, number, c.error)) {
      return false;
    }
    o.timeoutMs = static_cast<uint32_t>(number);
    o.timeoutGiven = true;
  }
  if (given("--driver")) {
    if (g.driver.empty()) return c.Fail("--driver needs a path");
    o.driverPath = g.driver;
  }
  if (given("--interval")) {
    if (!ParseBounded("--interval", g.interval, 0, 86400000, number, c.error)) {
      return false;
    }
    o.intervalMs = number;
  }
  if (given("--count")) {
    if (!ParseBounded("--count", g.count, 1, INT32_MAX, number, c.error)) {
      return false;
    }
    o.count = number;
  }
  if (given("--duration")) {
    double seconds = 0;
    if (!ParseDuration(g.duration, seconds)) {
      return c.Fail("--duration " + g.duration +
                    ": expected a number of seconds greater than 0");
    }
    o.durationS = seconds;
  }
  if (given("--stations") && !ParseStationRange(g.stations, o, c)) {
    return false;
  }
  if (given("--settings")) {
    if (given("--baud") || given("--data-bits") || given("--parity") ||
        given("--stop-bits")) {
      return c.Fail(
          "--settings names whole line settings: give it without --baud, "
          "--data-bits, --parity and --stop-bits");
    }
    if (!ParseSettings(g.settings, o, c)) return false;
  }
  if (given("--plant")) {
    if (g.plant.empty()) return c.Fail("--plant needs a file name");
    o.plantPath = g.plant;
  }
  return true;
}

// The library's own wording is replaced by the messages melbax has always
// given, which name the option the way the user wrote it.
std::string Explain(const CLI::ParseError& e) {
  const std::string what = e.what();
  const auto end = what.find_first_of(": ");
  std::string name = what.substr(0, end);
  // Flags are named without their dashes there.
  if (!name.starts_with('-')) name = "--" + name;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    if (what.find("flag override") != std::string::npos) {
      return name + " takes no value";
    }
    return name + " needs a value";
  }
  return what;
}

bool ParseTarget(const std::string& arg, Target& target, std::string& error) {
  AddressParse parsed = ParseAddress(arg);
  if (!parsed.address) {
    error = parsed.error;
    return false;
  }
  target = std::move(*parsed.address);
  return true;
}

struct CommandInfo {
  const char* name;
  Command command;
  const char* summary;
};

const CommandInfo kCommands[] = {
    {"help", Command::kHelp, "this text"},
    {"info", Command::kInfo, "the driver's device name, banner and line"},
    {"read", Command::kRead, "read variables and print their values"},
    {"write", Command::kWrite, "write one value"},
    {"block", Command::kBlock, "read the cycle values F0 to F3 at once"},
    {"status", Command::kStatus, "read the equipment status byte"},
    {"reset", Command::kReset, "send the reset telegram"},
    {"monitor", Command::kMonitor, "read variables again and again"},
    {"scan", Command::kScan, "find the stations that answer on a line"}};

bool CheckWords(const std::string& word, const std::vector<std::string>& args,
                Checker& c) {
  Options& o = c.o;
  std::string& error = c.error;
  switch (o.command) {
    case Command::kHelp:
    case Command::kVersion:
      return true;
    case Command::kInfo:
    case Command::kScan:
      if (!args.empty()) return c.Fail(word + " takes no arguments");
      return true;
    case Command::kRead:
    case Command::kMonitor:
      if (args.empty()) return c.Fail(word + " needs at least one address");
      for (const std::string& arg : args) {
        Target target;
        if (!ParseTarget(arg, target, error)) return false;
        o.targets.push_back(target);
      }
      return true;
    case Command::kWrite: {
      if (args.size() != 2) return c.Fail("write takes ADDR[:TYPE] VALUE");
      Target target;
      if (!ParseTarget(args[0], target, error)) return false;
      const std::optional<ValueRange> range = RangeOf(target.type());
      if (!range) return c.Fail("a block cannot be written");
      const std::optional<int64_t> value = ParseInteger(args[1]);
      if (!value) {
        return c.Fail("value '" + args[1] +
                      "' is not a number (decimal, or hexadecimal with 0x)");
      }
      if (*value < range->min || *value > range->max) {
        return c.Fail("value " + args[1] + " is out of range for " +
                      DataTypeName(target.type()) + " (" +
                      std::to_string(range->min) + " to " +
                      std::to_string(range->max) + ")");
      }
      o.targets.push_back(target);
      o.value = *value;
      return true;
    }
    case Command::kBlock: {
      if (args.size() != 1) return c.Fail("block takes one address");
      Target target;
      if (!ParseTarget(args[0], target, error)) return false;
      if (target.namedType && target.namedType != DataType::kBlock) {
        return c.Fail("block reads the type block only, not " + args[0]);
      }
      target.namedType = DataType::kBlock;
      o.targets.push_back(target);
      return true;
    }
    case Command::kStatus:
    case Command::kReset:
      if (args.size() != 1) return c.Fail(word + " takes one station");
      {
        const StationParse parsed = ParseStation(args[0]);
        if (!parsed.station) {
          error = parsed.error;
          return false;
        }
        o.station = *parsed.station;
        return true;
      }
  }
  return true;
}

// Every option and command is declared here once; the values are checked
// afterwards by ApplyValues and CheckWords.
void Declare(CLI::App& app, Given& g, Options& o) {
  // Help is melbax's own text, and wins over any other word.
  app.set_help_flag();
  app.allow_extras();
  // An option given twice: the last one counts, as in most tools.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-h,--help", g.help)->disable_flag_override();
  app.add_flag("--version", g.version)->disable_flag_override();
  app.add_option("-p,--port", g.port);
  app.add_option("--baud", g.baud);
  app.add_option("--data-bits", g.dataBits);
  app.add_option("--parity", g.parity);
  app.add_option("--stop-bits", g.stopBits);
  app.add_option("--timeout", g.timeout);
  app.add_option("--driver", g.driver);
  app.add_option("--interval", g.interval);
  app.add_option("--count", g.count);
  app.add_option("--duration", g.duration);
  app.add_option("--stations", g.stations);
  app.add_option("--settings", g.settings);
  app.add_option("--plant", g.plant);
  app.add_flag("--trace", o.trace)->disable_flag_override();
  app.add_flag("--json", o.json)->disable_flag_override();
  app.add_flag_callback("-q,--quiet", [&o] { o.verbosity = Verbosity::kQuiet; })
      ->disable_flag_override();
  app.add_flag_callback("-v,--verbose",
                        [&o] { o.verbosity = Verbosity::kVerbose; })
      ->disable_flag_override();
  for (const CommandInfo& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    sub->fallthrough();
    sub->add_option("words", g.words);
    sub->callback([&g, name = command.name] { g.command = name; });
  }
  app.require_subcommand(0, 1);
}

std::string NameOf(Command command) {
  for (const CommandInfo& info : kCommands) {
    if (info.command == command) return info.name;
  }
  return {};
}

bool IsCommandName(const std::string& word) {
  for (const CommandInfo& command : kCommands) {
    if (word == command.name) return true;
  }
  return false;
}

// After "--" the library matches no command, yet "melbax -- read 0110" has
// always read: the command word goes in front of the "--".
std::vector<std::string> CommandBeforeDoubleDash(
    const std::vector<std::string>& args) {
  std::vector<std::string> out(args);
  const auto dash = std::find(out.begin(), out.end(), "--");
  if (dash == out.end() || dash + 1 == out.end() ||
      !IsCommandName(*(dash + 1)) ||
      std::any_of(out.begin(), dash, IsCommandName)) {
    return out;
  }
  std::iter_swap(dash, dash + 1);
  return out;
}

}  // namespace

std::optional<int64_t> ParseInteger(const std::string& text) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    negative = text[at] == '-';
    ++at;
  }
  int base = 10;
  if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
    base = 16;
    at += 2;
  }
  if (at >= text.size()) return std::nullopt;
  // Far beyond every type's range, and safe from overflow.
  constexpr int64_t kLimit = int64_t{1} << 40;
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    int digit = 0;
    if (std::isdigit(c)) {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      digit = std::tolower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    if (value > kLimit) return std::nullopt;
  }
  return negative ? -value : value;
}

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  Options o;
  Given g;
  CLI::App app("melbax", "melbax");
  Declare(app, g, o);
  // The library takes --port= as a missing value; say what it should be.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--port=") return {std::nullopt, "--port needs a name"};
    if (arg == "--driver=") return {std::nullopt, "--driver needs a path"};
    if (arg == "--plant=") return {std::nullopt, "--plant needs a file name"};
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed = CommandBeforeDoubleDash(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, Explain(e)};
  }
  if (g.help) {
    o.command = Command::kHelp;
    return {o, {}};
  }
  if (g.version) {
    o.command = Command::kVersion;
    return {o, {}};
  }
  std::vector<std::string> extras = app.remaining(true);
  std::erase(extras, "--");
  if (!extras.empty()) {
    const std::string& first = extras.front();
    if (first.size() > 1 && first[0] == '-') {
      return {std::nullopt, "unknown option " + first};
    }
    return {std::nullopt, g.command.empty()
                              ? "unknown command '" + first + "'"
                              : g.command + ": unexpected '" + first + "'"};
  }
  if (g.command.empty()) return {std::nullopt, "no command given"};
  for (const CommandInfo& command : kCommands) {
    if (g.command == command.name) o.command = command.command;
  }
  std::string error;
  Checker checker{o, error};
  if (!ApplyValues(app, g, checker) ||
      !CheckWords(g.command, g.words, checker)) {
    return {std::nullopt, error};
  }
  const std::pair<Command, std::vector<const char*>> onlyFor[] = {
      {Command::kMonitor, {"--interval", "--count", "--duration"}},
      {Command::kScan, {"--stations", "--settings", "--plant"}}};
  for (const auto& [command, names] : onlyFor) {
    if (o.command == command) continue;
    for (const char* name : names) {
      if (app.get_option(name)->count() > 0) {
        return {std::nullopt,
                std::string(name) + " applies to " + NameOf(command) + " only"};
      }
    }
  }
  return {o, {}};
}

std::vector<std::string> OptionNames() {
  Options o;
  Given g;
  CLI::App app("melbax", "melbax");
  Declare(app, g, o);
  return kaviros::cli::OptionNames(app);
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const CommandInfo& command : kCommands) names.push_back(command.name);
  return names;
}

}  // namespace melbax::tool

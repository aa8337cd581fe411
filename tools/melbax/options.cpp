/*
 * Turns melbax's argument list into an Options value or a single error message, and builds the
 * help text from the same option table. ParseCommandLine declares every row of Rows and every
 * command word on a CLI11 app, deals itself with an empty "--port=" and a command placed after
 * "--", and lets the library parse. It then applies each given option's value in table order
 * through the row's Apply function and a shared Checker, checks the command's words with
 * CheckWords, and last refuses options that belong to another command. Help and version end the
 * parse early. OptionNames reuses Declare, so the names it lists come from the parser's own
 * declaration.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "melbax/line.h"
#include "option_names.h"

namespace melbax::tool {

namespace {

// Printed before the option rows, which UsageText appends from Rows, followed by kUsageTail and
// one of the two simulator notes.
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

// The text after the options.
const char* const kUsageTail =
    R"(
Driver messages go to stderr; by default those of commands that fail or
retry. Exit status: 0 done; 1 refused or failed, port and driver usable
(e.g. a wrong address, a value the controller refused); 2 severe (the port
would not open, no valid answer after all attempts) or bad arguments. scan
exits 0 when a station answered, 1 when none did, 2 when the port failed,
130 when Ctrl-C stopped it early.

)";

// The closing note for POSIX builds; UsageText uses kSimulatorWindows in its place when asked for
// Windows text.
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

namespace {

// The range is inclusive; on failure the message names the option and the text as written, e.g.
// "--timeout 0: expected a number from 1 to 60000". A text that ParseInteger rejects gets the same
// message.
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
  // strtod must consume the whole text, so "2s" or "1.5 " fail; the value must lie above 0 and at
  // most 1e7 seconds. Forms such as "1e2" (100 s) are taken.
  return end == text.c_str() + text.size() && seconds > 0 && seconds <= 1e7;
}

// Where an option's value is checked and applied once parsing is done, so
// that each error names the option and the value in one message.
struct Checker {
  // o and error refer to ParseCommandLine's locals; every Apply writes through them.
  Options& o;
  std::string& error;
  const CLI::App& app;
  // Set before each Apply so that Bounded's messages name the option being applied.
  std::string option = {};  // the one being applied, by its long name
  bool Given(const char* name) const {
    // name must be a long name that Declare registered on app; count is how often it appeared on
    // the command line.
    return app.get_option(name)->count() > 0;
  }
  // Always false, so that an Apply can end with "return c.Fail(...)" or "x || c.Fail(...)".
  bool Fail(std::string message) {
    error = std::move(message);
    return false;
  }
  std::optional<int64_t> Bounded(const std::string& text, int64_t min,
                                 int64_t max) {
    int64_t value = 0;
    if (!ParseBounded(option, text, min, max, value, error)) {
      return std::nullopt;
    }
    return value;
  }
};

// A-B (or one station): two stations as the address model reads them, up
// to the last one a controller answers at.
bool ParseStationRange(const std::string& text, Options& o, Checker& c) {
  // With no dash, substr(0, npos) is the whole text and last repeats it, so "1A" means stations 1A
  // to 1A.
  const size_t dash = text.find('-');
  const std::string first = text.substr(0, dash);
  const std::string last =
      dash == std::string::npos ? first : text.substr(dash + 1);
  // Both ends are parsed and checked before either is stored, so a bad end leaves firstStation and
  // lastStation untouched.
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
  // Parsing again cannot fail here, since the loop has checked both texts.
  o.firstStation = *ParseStation(first).station;
  o.lastStation = *ParseStation(last).station;
  // "0F-01" is refused; equal ends are a range of one station.
  if (o.firstStation > o.lastStation) {
    return c.Fail("--stations " + text +
                  ": the first station comes after "
                  "the last");
  }
  return true;
}

// A comma-separated list of BAUD:DPS; a setting given twice counts once.
bool ParseSettings(const std::string& text, Options& o, Checker& c) {
  // Counts distinct settings, since a repeated one is skipped before this limit is checked.
  constexpr size_t kMaxSettings = 32;
  size_t from = 0;
  while (true) {
    // With no further comma, find gives npos and min turns it into the end of the text, so the
    // last item is handled like the others; e.g. "9600:8E1,4800:8E1" reads items at 0 to 8 and 9
    // to 17.
    const size_t comma = std::min(text.find(',', from), text.size());
    const LineSettingsParse parsed =
        ParseLineSettings(std::string_view(text).substr(from, comma - from));
    if (!parsed.line) return c.Fail("--settings: " + parsed.error);
    const LineSettings line = *parsed.line;
    // Two settings are the same only if all four fields match.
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

// What an option does with its value (empty for a flag); false with the
// message in c.error when the value is wrong.
using Apply = bool (*)(const std::string& value, Checker& c);

// A number from min to max, into a field of the options.
template <auto field, int64_t min, int64_t max>
bool Number(const std::string& value, Checker& c) {
  // Bounded leaves the message in c.error when the value fails.
  const std::optional<int64_t> number = c.Bounded(value, min, max);
  if (!number) return false;
  auto& target = c.o.*field;
  using Target = std::remove_reference_t<decltype(target)>;
  // A field with a value_type, such as a std::optional, takes the number cast to that value type;
  // a plain integer field takes it cast to its own type.
  if constexpr (requires { typename Target::value_type; }) {
    target = static_cast<typename Target::value_type>(*number);
  } else {
    target = static_cast<Target>(*number);
  }
  return true;
}

template <auto field>
bool Text(const std::string& value, Checker& c) {
  c.o.*field = value;
  return true;
}

// For flags: the value text is ignored and the field gets the template's value, e.g.
// Set<&O::trace, true>.
template <auto field, auto value>
bool Set(const std::string&, Checker& c) {
  c.o.*field = value;
  return true;
}

bool Parity(const std::string& value, Checker& c) {
  c.o.parity = ParityFromWord(value);
  // ParityFromWord's result tests false for a word it does not know; only then does the || reach
  // Fail.
  return c.o.parity || c.Fail("--parity " + value +
                              ": expected none, odd, even, mark or space");
}

bool StopBits(const std::string& value, Checker& c) {
  c.o.stopBits = StopBitsFromText(value);
  return c.o.stopBits ||
         c.Fail("--stop-bits " + value + ": expected 1, 1.5 or 2");
}

bool Timeout(const std::string& value, Checker& c) {
  // Marks the timeout as the user's own, so scan waits this long for each reply instead of the
  // time it derives from the line setting.
  c.o.timeoutGiven = true;
  return Number<&Options::timeoutMs, 1, 60000>(value, c);
}

bool Duration(const std::string& value, Checker& c) {
  double seconds = 0;
  if (!ParseDuration(value, seconds)) {
    return c.Fail("--duration " + value +
                  ": expected a number of seconds greater than 0");
  }
  c.o.durationS = seconds;
  return true;
}

bool Stations(const std::string& value, Checker& c) {
  return ParseStationRange(value, c.o, c);
}

bool Settings(const std::string& value, Checker& c) {
  // Refused when any single-line option is given, wherever it stands on the command line, since
  // Given looks at the whole parse and not at the rows applied so far.
  if (c.Given("--baud") || c.Given("--data-bits") || c.Given("--parity") ||
      c.Given("--stop-bits")) {
    return c.Fail(
        "--settings names whole line settings: give it without --baud, "
        "--data-bits, --parity and --stop-bits");
  }
  return ParseSettings(value, c.o, c);
}

// One option, each in one row: its names as CLI11 takes them, its
// argument (none: a flag), its help lines, what it sets, what an empty
// value lacks, and the command it applies to alone.
struct OptionRow {
  std::string names;
  std::string argument = {};  // none: a flag
  std::string help;           // lines apart by '\n'
  Apply apply;
  // Also checked for "--port=" before the library parses.
  const char* needs = nullptr;  // "a name": an empty value is refused
  // Checked only after CheckWords, once the command is known.
  std::optional<Command> onlyFor = std::nullopt;
  // Help and version: the rest of the command line is not looked at, and
  // the first of them given wins.
  bool ends = false;
  std::string windowsHelp = {};  // where Windows differs
};

// e.g. Default("8") gives "(default 8)".
std::string Default(const std::string& value) {
  return "(default " + value + ")";
}

// In the order of the help, which is also the order values are checked in.
const std::vector<OptionRow>& Rows() {
  using O = Options;
  // The defaults shown in the help come from kDefaultLine, so they follow the driver's default
  // line.
  const LineSettings& line = kDefaultLine;
  // Built once on first use; its order is both the help order and the order in which values are
  // applied, so a later row can override an earlier one.
  static const std::vector<OptionRow> rows = {
      {.names = "-p,--port",
       .argument = "NAME",
       .help = "serial port: a name under /dev (ttyS0, ttyUSB0, pts/7),\n"
               "a path (/dev/ttyUSB0, or a link to one), or NUL",
       .apply = Text<&O::port>,
       .needs = "a name",
       .windowsHelp =
           "serial port: COM1, COM2, ... (COM10 and above too), or\nNUL"},
      {.names = "--baud",
       .argument = "N",
       .help = "bits per second (default: the driver's, " +
               std::to_string(line.baudRate) + ")",
       .apply = Number<&O::baud, kMinBaud, kMaxBaud>},
      {.names = "--data-bits",
       .argument = "N",
       .help = std::to_string(kMinDataBits) + " to " +
               std::to_string(kMaxDataBits) + " " +
               Default(std::to_string(line.byteSize)),
       .apply = Number<&O::dataBits, kMinDataBits, kMaxDataBits>},
      {.names = "--parity",
       .argument = "P",
       .help =
           "none, odd, even, mark or space " + Default(ParityName(line.parity)),
       .apply = Parity},
      {.names = "--stop-bits",
       .argument = "N",
       .help = "1, 1.5 or 2 " + Default(StopBitsText(line.stopBits)),
       .apply = StopBits},
      {.names = "--timeout",
       .argument = "MS",
       .help = "how long to wait for each reply, in milliseconds\n"
               "(default 1000); a read makes up to five attempts",
       .apply = Timeout},
      {.names = "--driver",
       .argument = "PATH",
       .help = "the driver library (default: $KAVIROS_DRIVER, else\n"
               "libkaviros.so beside libmelbax)",
       .apply = Text<&O::driverPath>,
       .needs = "a path"},
      {.names = "--interval",
       .argument = "MS",
       .help = "monitor: time from one poll to the next (default 1000)",
       .apply = Number<&O::intervalMs, 0, 86400000>,
       .onlyFor = Command::kMonitor},
      {.names = "--count",
       .argument = "N",
       .help = "monitor: stop after N polls",
       .apply = Number<&O::count, 1, INT32_MAX>,
       .onlyFor = Command::kMonitor},
      {.names = "--duration",
       .argument = "S",
       .help = "monitor: stop after S seconds",
       .apply = Duration,
       .onlyFor = Command::kMonitor},
      {.names = "--stations",
       .argument = "A-B",
       .help = "scan: only stations A to B (hexadecimal), e.g. 01-1F",
       .apply = Stations,
       .onlyFor = Command::kScan},
      {.names = "--settings",
       .argument = "LIST",
       .help = "scan: line settings BAUD:DPS, separated by commas,\n"
               "e.g. 9600:8E1,4800:8E1 (default: the line of --baud,\n"
               "--data-bits, --parity and --stop-bits); unless\n"
               "--timeout is given, each reply is waited for the\n"
               "line time of six characters and 25 ms (32 ms at\n"
               "9600 8E1)",
       .apply = Settings,
       .onlyFor = Command::kScan},
      {.names = "--plant",
       .argument = "FILE",
       .help = "scan: write a starting plant file for melbax-gateway\n"
               "for the stations found (never replaces a file)",
       .apply = Text<&O::plantPath>,
       .needs = "a file name",
       .onlyFor = Command::kScan},
      {.names = "--trace",
       .help = "print every telegram sent (>) and received (<) in hex,\n"
               "with time stamps, on stderr",
       .apply = Set<&O::trace, true>},
      {.names = "--json",
       .help = "print one JSON object per variable (read, block,\n"
               "write), station (status, reset, scan), driver (info),\n"
               "poll (monitor: JSON lines) or scan summary, with the\n"
               "driver's messages",
       .apply = Set<&O::json, true>},
      {.names = "-q,--quiet",
       .help = "print no driver messages",
       .apply = Set<&O::verbosity, Verbosity::kQuiet>},
      // After --quiet: given both, melbax is verbose.
      {.names = "-v,--verbose",
       .help = "print every driver message, with time and level, and\n"
               "what melbax does",
       .apply = Set<&O::verbosity, Verbosity::kVerbose>},
      {.names = "-h,--help",
       .help = "this text",
       .apply = Set<&O::command, Command::kHelp>,
       .ends = true},
      {.names = "--version",
       .help = "the version of melbax",
       .apply = Set<&O::command, Command::kVersion>,
       .ends = true},
  };
  return rows;
}

// Every row has a "--" name, so find always succeeds here; e.g. "-p,--port" gives "--port".
std::string LongName(const OptionRow& row) {
  return row.names.substr(row.names.find("--"));
}

// "  -p, --port NAME     serial port: ...", each further line under the
// first.
std::string HelpOf(const OptionRow& row, bool windows) {
  constexpr size_t kHelpColumn = 22;
  // Six spaces for a long name alone, so its "--" lines up with the long name after "  -p, ".
  std::string line = row.names.starts_with("--") ? "      " : "  ";
  for (const char c : row.names) {
    line += c;
    if (c == ',') line += ' ';
  }
  if (!row.argument.empty()) line += " " + row.argument;
  // Pads to column 22, or adds at least one space when the names run past it; e.g. "  -p, --port
  // NAME" is 17 characters and is padded to 22.
  line.resize(std::max(kHelpColumn, line.size() + 1), ' ');
  const std::string& help =
      windows && !row.windowsHelp.empty() ? row.windowsHelp : row.help;
  for (const char c : help) {
    line += c;
    // Each further help line starts at the help column, under the first.
    if (c == '\n') line += std::string(kHelpColumn, ' ');
  }
  return line + "\n";
}

// The library's own wording is replaced by the messages melbax has always
// given, which name the option the way the user wrote it.
std::string Explain(const CLI::ParseError& e) {
  const std::string what = e.what();
  // The option's name is the message up to the first ':' or space.
  const auto end = what.find_first_of(": ");
  std::string name = what.substr(0, end);
  // Flags are named without their dashes there.
  if (!name.starts_with('-')) name = "--" + name;
  // A flag given a value, with flag overrides disabled in Declare, raises an argument mismatch
  // whose message contains "flag override"; any other mismatch is an option left without its
  // value. Other errors keep the library's text.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    if (what.find("flag override") != std::string::npos) {
      return name + " takes no value";
    }
    return name + " needs a value";
  }
  return what;
}

// On failure target is left as it was and error holds ParseAddress's message.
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

// The one list of command words, read by Declare, NameOf, IsCommandName, CommandNames and
// ParseCommandLine; "help" is a command word as well as an option.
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

// Runs after the options are applied, with o.command already set from word.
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
      // Addresses are parsed in order and the first bad one ends the check with its own message.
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
      // A block target, or a type with no value range, is refused here before the port opens.
      const std::optional<ValueRange> range = RangeOf(target.type());
      // The other bars are the driver's to tell, once the port is open.
      if (WriteBarOf(target) == WriteBar::kBlock || !range) {
        return c.Fail("a block cannot be written");
      }
      const std::optional<int64_t> value = ParseInteger(args[1]);
      if (!value) {
        return c.Fail("value '" + args[1] +
                      "' is not a number (decimal, or hexadecimal with 0x)");
      }
      // The value must fit the type, e.g. "write 0110:int16 40000" is refused as out of range for
      // int16.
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
      // "block 01F0:int16" is refused; an address with no type, or typed block, is read as a
      // block.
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
        // Status and reset take a station alone (e.g. 01), not an address with a parameter.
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

// Every option and command is declared here once, each value into its
// row's place in `values`; the values are checked afterwards by the rows
// and CheckWords.
void Declare(CLI::App& app, std::vector<std::string>& values,
             std::string& command, std::vector<std::string>& words) {
  // Help is melbax's own text, and wins over any other word.
  app.set_help_flag();
  // Words the library cannot match are kept in remaining() rather than thrown, so that
  // ParseCommandLine words the error itself.
  app.allow_extras();
  // An option given twice: the last one counts, as in most tools.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  const std::vector<OptionRow>& rows = Rows();
  // Sized to the rows so that values[i] holds row i's value.
  values.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].argument.empty()) {
      // With flag overrides disabled, "--trace=1" is an error, which Explain reports as "takes no
      // value".
      app.add_flag(rows[i].names)->disable_flag_override();
    } else {
      app.add_option(rows[i].names, values[i]);
    }
  }
  for (const CommandInfo& info : kCommands) {
    CLI::App* sub = app.add_subcommand(info.name, info.summary);
    // Options written after the command word are still matched by the main app's options.
    sub->fallthrough();
    sub->add_option("words", words);
    // Records which command the library matched; command stays empty when none was.
    sub->callback([&command, name = info.name] { command = name; });
  }
  // Zero commands are allowed here, so that -h or --version alone parse; "no command given" is
  // reported afterwards.
  app.require_subcommand(0, 1);
}

// A command missing from kCommands, such as kVersion, gives an empty string.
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
  // Left as it is when there is no "--", nothing follows it, the next word is not a command, or a
  // command word already stands before it; e.g. "-- read 0110" becomes "read -- 0110".
  if (dash == out.end() || dash + 1 == out.end() ||
      !IsCommandName(*(dash + 1)) ||
      std::any_of(out.begin(), dash, IsCommandName)) {
    return out;
  }
  std::iter_swap(dash, dash + 1);
  return out;
}

}  // namespace

// An optional sign, an optional 0x or 0X, then at least one digit and nothing else, with no
// spaces; e.g. "-0x1F" gives -31, and "", "-" or "0x" alone give nothing.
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
      // isxdigit has passed and isdigit has not, so c is a letter a to f in either case, worth 10
      // to 15.
      digit = std::tolower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after every digit, so value never exceeds 2^40 * 16 + 15 before being refused, far
    // inside int64_t.
    if (value > kLimit) return std::nullopt;
  }
  return negative ? -value : value;
}

std::string UsageText(bool windows) {
  std::string text = kUsageHead;
  // One help row per option, in table order.
  for (const OptionRow& row : Rows()) text += HelpOf(row, windows);
  return text + kUsageTail + (windows ? kSimulatorWindows : kSimulatorPosix);
}

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> values;
  std::string command;
  std::vector<std::string> words;
  CLI::App app("melbax", "melbax");
  Declare(app, values, command, words);
  const std::vector<OptionRow>& rows = Rows();
  // The library takes --port= as a missing value; say what it should be.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    for (const OptionRow& row : rows) {
      // Only rows with a needs text are checked, and only the exact form "--port=", "--driver=" or
      // "--plant=".
      if (row.needs != nullptr && arg == LongName(row) + "=") {
        return {std::nullopt, LongName(row) + " needs " + row.needs};
      }
    }
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed = CommandBeforeDoubleDash(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, Explain(e)};
  }
  std::string error;
  Checker checker{o, error, app};
  // An option counts as given when the library matched its long or short name at least once.
  const auto given = [&](const OptionRow& row) {
    return checker.Given(LongName(row).c_str());
  };
  for (const OptionRow& row : rows) {
    // Rows are searched in table order, so -h wins over --version whatever their places on the
    // line, and nothing else is checked.
    if (row.ends && given(row)) {
      row.apply({}, checker);
      return {o, {}};
    }
  }
  std::vector<std::string> extras = app.remaining(true);
  // A bare "--" is not an unexpected word.
  std::erase(extras, "--");
  if (!extras.empty()) {
    const std::string& first = extras.front();
    // A lone "-" counts as a word, not an unknown option.
    if (first.size() > 1 && first[0] == '-') {
      return {std::nullopt, "unknown option " + first};
    }
    return {std::nullopt, command.empty()
                              ? "unknown command '" + first + "'"
                              : command + ": unexpected '" + first + "'"};
  }
  if (command.empty()) return {std::nullopt, "no command given"};
  for (const CommandInfo& info : kCommands) {
    // The matched word becomes the Command; a word outside kCommands cannot reach here, as only
    // the subcommand callbacks set command.
    if (command == info.name) o.command = info.command;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!given(rows[i])) continue;
    // An option given with an empty value, e.g. --port "", is refused with what it needs.
    if (rows[i].needs != nullptr && values[i].empty()) {
      return {std::nullopt, LongName(rows[i]) + " needs " + rows[i].needs};
    }
    checker.option = LongName(rows[i]);
    // The first value that fails ends the parse with its message; the rows after it are not
    // applied.
    if (!rows[i].apply(values[i], checker)) return {std::nullopt, error};
  }
  if (!CheckWords(command, words, checker)) return {std::nullopt, error};
  for (const OptionRow& row : rows) {
    // Checked last, once the command is known; e.g. "--interval 500 read 0110" gives "--interval
    // applies to monitor only".
    if (row.onlyFor && o.command != *row.onlyFor && given(row)) {
      return {std::nullopt,
              LongName(row) + " applies to " + NameOf(*row.onlyFor) + " only"};
    }
  }
  return {o, {}};
}

std::vector<std::string> OptionNames() {
  std::vector<std::string> values;
  std::string command;
  std::vector<std::string> words;
  CLI::App app("melbax", "melbax");
  // A fresh app declared exactly as ParseCommandLine declares it, so the option names come from
  // the parser's own declaration.
  Declare(app, values, command, words);
  return kaviros::cli::OptionNames(app);
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  // In kCommands order, "help" included.
  for (const CommandInfo& command : kCommands) names.push_back(command.name);
  return names;
}

}  // namespace melbax::tool

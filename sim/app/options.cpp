/*
 * Turns the r2600-sim command line into AppOptions. Declare registers every option with CLI11:
 * flags land straight in the options, while valued options are gathered as raw strings in Given,
 * one entry per occurrence. ParseOptions runs the library and answers help, version and unknown
 * words. ApplyValues then converts the gathered strings in a fixed order through the small parsers
 * at the top, and the result is cross-checked last. The caller's AppOptions is written only when
 * every step succeeds. OptionNames, HelpText, VersionText and DescribeSetup give the option list,
 * the usage text, the version line and a one-line summary of a parsed setup.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "melbax/line.h"
#include "option_names.h"
#include "r2600sim/gate_table.h"

namespace r2600sim {
namespace {

// Upper bound of --baud; 0 is also accepted and means no pacing.
constexpr uint32_t kMaxBaud = 4'000'000;
// Upper bound of every millisecond option: 600000 ms, which is ten minutes.
constexpr uint32_t kMaxMilliseconds = 600'000;

std::string Quote(std::string_view s) {
  std::string quoted(1, '\'');
  quoted.append(s).push_back('\'');
  return quoted;
}

// Accepts only unsigned digits that fill the whole text. A 0x or 0X prefix switches any base to
// 16. Signs, spaces and trailing characters fail, and values beyond 64 bits fail as out of range.
// The prefix is stripped only when something follows it, so a bare 0x fails on its x. Example:
// 0x1234 gives 4660.
bool ParseUnsigned(std::string_view text, int base, uint64_t* value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value, base);
  return ec == std::errc() && ptr == end;
}

// Any hexadecimal text, with or without 0x, whose value is at most FF: 0A gives 10, while 100
// fails.
bool ParseHexByte(std::string_view text, uint8_t* value) {
  uint64_t v = 0;
  if (!ParseUnsigned(text, 16, &v) || v > 0xFF) return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

// A decimal (or 0x-hex) value from 0 to high inclusive; value is written only on success.
bool ParseRange(std::string_view text, uint32_t high, uint32_t* value) {
  uint64_t v = 0;
  if (!ParseUnsigned(text, 10, &v) || v > high) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Always returns at least one item and keeps empty ones: an empty text gives one empty item, and
// 01,,02 gives three. Stray commas therefore fail later as unparsable items.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    const size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Indices from kIndexCycleFirst on never count here, even when they have a width; ParsePreset
// admits the cycle ones separately.
bool IsParameter(uint8_t index) {
  return index < kIndexCycleFirst && DefaultWidth(index) != Width::kNone;
}

// The list replaces the stored stations rather than adding to them, so with several --stations
// options the last one wins. The output is written only if every item passes.
bool ParseStations(std::string_view text, std::vector<uint8_t>* out,
                   std::string* error) {
  std::vector<uint8_t> stations;
  for (std::string_view item : SplitList(text)) {
    uint8_t st = 0;
    if (!ParseHexByte(item, &st)) {
      *error = "bad station " + Quote(item) +
               ": give two hexadecimal digits, e.g. 01 or 0A";
      return false;
    }
    if (st > kHighestStation) {
      *error = "station " + Quote(item) +
               " cannot be played: FF reaches every station and is never "
               "answered, FB-FE are unused; choose 00 to FA";
      return false;
    }
    // Duplicates are dropped and first-seen order is kept: 01,02,01 gives 01, 02.
    if (std::find(stations.begin(), stations.end(), st) == stations.end()) {
      stations.push_back(st);
    }
  }
  *out = std::move(stations);
  return true;
}

// Appends to the list, so several --read-only options add up; duplicates are kept.
bool ParseReadOnly(std::string_view text, std::vector<uint8_t>* out,
                   std::string* error) {
  for (std::string_view item : SplitList(text)) {
    uint8_t index = 0;
    if (!ParseHexByte(item, &index)) {
      *error = "bad parameter index " + Quote(item) +
               " in --read-only: give hexadecimal indices, e.g. 60,64";
      return false;
    }
    if (!IsParameter(index)) {
      *error = "--read-only " + Quote(item) +
               ": the controller has no such parameter";
      return false;
    }
    out->push_back(index);
  }
  return true;
}

bool ParsePreset(std::string_view text,
                 std::vector<std::pair<uint8_t, uint32_t>>* out,
                 std::string* error) {
  const size_t eq = text.find('=');
  uint8_t index = 0;
  if (eq == std::string_view::npos ||
      !ParseHexByte(text.substr(0, eq), &index)) {
    *error = "bad --set " + Quote(text) + ": expected PI=VALUE, e.g. 10=0x1234";
    return false;
  }
  const bool cycle = IsCycleIndex(index);
  if (!IsParameter(index) && !cycle) {
    *error = "--set " + Quote(text) +
             ": the controller has no such parameter (F0-F3 may be set too)";
    return false;
  }
  std::string_view value_text = text.substr(eq + 1);
  const bool negative = !value_text.empty() && value_text.front() == '-';
  if (negative) value_text.remove_prefix(1);
  uint64_t magnitude = 0;
  // The value's width in bits comes from the parameter's default width, and span is the number of
  // raw values it can hold, e.g. 65536 for 16 bits.
  const unsigned bits =
      8 * static_cast<unsigned>(ValueSize(DefaultWidth(index)));
  const uint64_t span = uint64_t{1} << bits;
  if (!ParseUnsigned(value_text, 10, &magnitude)) {
    *error = "--set " + Quote(text) +
             ": the value must be a number (decimal, negative or 0x-hex)";
    return false;
  }
  // Negative values may reach half the span, and positive ones one less than the span: for 16
  // bits, -32768 to 65535.
  if (negative ? magnitude > span / 2 : magnitude >= span) {
    *error = "--set " + Quote(text) + ": the value does not fit the " +
             std::to_string(bits) + "-bit parameter";
    return false;
  }
  // Negative values are stored in two's complement: -50 on a 16-bit parameter becomes 65536 - 50 =
  // 65486 (0xFFCE).
  const uint64_t raw = negative ? span - magnitude : magnitude;
  // The mask turns -0, whose raw value equals the span, back into 0.
  out->emplace_back(index, static_cast<uint32_t>(raw & (span - 1)));
  return true;
}

// Takes a plain fraction or a percentage: 0.05 and 5% both give 0.05.
bool ParseChance(std::string_view text, double* p) {
  const bool percent = !text.empty() && text.back() == '%';
  if (percent) text.remove_suffix(1);
  if (text.empty()) return false;
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return false;
  if (percent) v /= 100;
  // The range check is written negated so that a NaN, for which both comparisons are false, is
  // refused too.
  if (!(v >= 0 && v <= 1)) return false;
  *p = v;
  return true;
}

bool ParseFault(std::string_view text, FaultOptions* faults,
                std::string* error) {
  const size_t eq = text.find('=');
  // Without an equals sign, substr takes the whole text as the kind, and the eq check below then
  // refuses it.
  const auto kind = FaultFromName(text.substr(0, eq));
  if (eq == std::string_view::npos || !kind || *kind == FaultKind::kNone) {
    *error = "bad --fault " + Quote(text) +
             ": expected KIND=P with KIND one of silence delay flip checksum "
             "station truncate extra garbage drop status";
    return false;
  }
  double p = 0;
  if (!ParseChance(text.substr(eq + 1), &p)) {
    *error = "bad --fault " + Quote(text) +
             ": the probability must lie between 0 and 1 (or 0% and 100%)";
    return false;
  }
  // A later --fault of the same kind overwrites the earlier chance rather than adding to it.
  faults->probability[static_cast<size_t>(*kind)] = p;
  const double sum = std::accumulate(faults->probability.begin(),
                                     faults->probability.end(), 0.0);
  // The sum covers every kind. The small tolerance lets chances such as 0.1, 0.2 and 0.7 pass
  // despite rounding. A refused value stays stored here, but ParseOptions then discards the whole
  // AppOptions.
  if (sum > 1 + 1e-9) {
    *error = "the --fault probabilities add up to more than 1";
    return false;
  }
  return true;
}

// Each option as given, in order; checked once the command line is parsed.
struct Given {
  // Raw values of each valued option, one entry per occurrence, converted later by ApplyValues.
  std::vector<std::string> stations, read_only, set, baud, turnaround, delay,
      frame_gap, fault, script, seed, link, line;
  bool help = false;
  bool version = false;
};

// Registers the options on app, binding flags straight to o and valued options to g. set_help_flag
// with no name removes the library's own help flag, so -h and --help become an ordinary flag. The
// same declarations serve both ParseOptions and OptionNames.
void Declare(CLI::App& app, Given& g, AppOptions& o) {
  // Help is the simulator's own text, and wins over any other word.
  app.set_help_flag();
  // Unknown words are kept for app.remaining() rather than thrown, so ParseOptions can name them
  // itself.
  app.allow_extras();
  // Each occurrence takes exactly one value, and all occurrences are kept in order.
  const auto values = [&app](const char* name, std::vector<std::string>& to) {
    app.add_option(name, to)->expected(1)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
  };
  // A flag given a value, such as --freeze=1, is a parse error, which Explain words as takes no
  // value.
  const auto flag = [&app](const char* name, bool& to) {
    app.add_flag(name, to)->disable_flag_override();
  };
  flag("-h,--help", g.help);
  flag("--version", g.version);
  values("--stations,--station", g.stations);
  flag("--service-request", o.simulator.controller.service_request);
  values("--read-only", g.read_only);
  values("--set", g.set);
  flag("--freeze", o.simulator.controller.frozen);
  values("--baud", g.baud);
  values("--line", g.line);
  values("--turnaround", g.turnaround);
  values("--frame-gap", g.frame_gap);
  values("--fault", g.fault);
  values("--script", g.script);
  flag("--script-repeat", o.simulator.faults.repeat_script);
  values("--delay", g.delay);
  values("--seed", g.seed);
  values("--link", g.link);
  flag("--exit-on-eof", o.exit_on_eof);
  flag("-q,--quiet", o.quiet);
  flag("-v,--verbose", o.verbose);
}

// The library's wording replaced by the simulator's, which names the
// option as the user wrote it.
std::string Explain(const CLI::ParseError& e) {
  const std::string what = e.what();
  // The option's name is the text before the first colon or space of the library's message.
  std::string name = what.substr(0, what.find_first_of(": "));
  // Flags are named without their dashes there.
  if (!name.starts_with('-')) name = "--" + name;
  // A mismatch is either a value given to a flag or an option left without one.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    if (what.find("flag override") != std::string::npos) {
      return "option " + name + " takes no value";
    }
    return "option " + name + " needs a value";
  }
  return what;
}

// Accepts 0 to 600000, e.g. --turnaround 250 gives 250 ms; to is written only on success.
bool ParseMilliseconds(const char* name, const std::string& value,
                       std::chrono::milliseconds* to, std::string* error) {
  uint32_t ms = 0;
  if (!ParseRange(value, kMaxMilliseconds, &ms)) {
    *error = std::string("bad ") + name + " " + Quote(value) +
             ": give milliseconds, 0 to 600000";
    return false;
  }
  *to = std::chrono::milliseconds(ms);
  return true;
}

// Converts g into o option by option in a fixed order and stops at the first bad value, leaving
// its message in error. Options that hold a single value take the last occurrence, since each pass
// overwrites the one before.
bool ApplyValues(const Given& g, AppOptions& o, std::string* error) {
  SimulatorOptions& sim = o.simulator;
  for (const std::string& value : g.stations) {
    if (!ParseStations(value, &sim.controller.stations, error)) return false;
  }
  for (const std::string& value : g.read_only) {
    if (!ParseReadOnly(value, &sim.controller.read_only, error)) return false;
  }
  for (const std::string& value : g.set) {
    if (!ParsePreset(value, &o.presets, error)) return false;
  }
  for (const std::string& value : g.baud) {
    if (!ParseRange(value, kMaxBaud, &sim.baud)) {
      *error = "bad --baud " + Quote(value) +
               ": give bits per second, e.g. 9600 (0: no pacing)";
      return false;
    }
  }
  for (const std::string& value : g.line) {
    const melbax::LineSettingsParse parsed = melbax::ParseLineSettings(value);
    if (!parsed.line) {
      *error = "bad --line: " + parsed.error;
      return false;
    }
    const auto baud = static_cast<uint32_t>(parsed.line->baudRate);
    if (!IsTerminalRate(baud)) {
      *error = "bad --line " + Quote(value) + ": a terminal has no rate " +
               std::to_string(baud) + " (50 to 19200, the standard steps)";
      return false;
    }
    // Only the rate and the stop bits are kept, the two settings a pseudo-terminal keeps. Any
    // stop-bit code other than 0 (one stop bit) counts as two.
    sim.answer_only_at = PtyLine{baud, parsed.line->stopBits != 0};
  }
  for (const std::string& value : g.turnaround) {
    if (!ParseMilliseconds("--turnaround", value, &sim.turnaround, error)) {
      return false;
    }
  }
  for (const std::string& value : g.delay) {
    if (!ParseMilliseconds("--delay", value, &sim.faults.delay, error)) {
      return false;
    }
  }
  for (const std::string& value : g.frame_gap) {
    if (!ParseMilliseconds("--frame-gap", value, &sim.frame_gap, error)) {
      return false;
    }
  }
  for (const std::string& value : g.fault) {
    if (!ParseFault(value, &sim.faults, error)) return false;
  }
  // ParseFaultScript leaves its own message in error, which is prefixed here with the option's
  // name.
  for (const std::string& value : g.script) {
    if (!ParseFaultScript(value, &sim.faults.script, error)) {
      *error = "bad --script: " + *error;
      return false;
    }
  }
  // The seed may be decimal or 0x-hex; seed_given records that it came from the command line.
  for (const std::string& value : g.seed) {
    uint64_t seed = 0;
    if (!ParseUnsigned(value, 10, &seed)) {
      *error = "bad --seed " + Quote(value) + ": give a whole number";
      return false;
    }
    sim.faults.seed = seed;
    o.seed_given = true;
  }
  // An empty path given as a separate word is refused here; --link= is caught before parsing.
  for (const std::string& value : g.link) {
    if (value.empty()) {
      *error = "--link needs a path";
      return false;
    }
    sim.link = value;
  }
  return true;
}

}  // namespace

// Returns kRun with options filled, or kHelp, kVersion, or kError with a message in error; options
// is changed only on kRun.
ParseResult ParseOptions(std::span<const std::string_view> args,
                         AppOptions* options, std::string* error) {
  // The library reads an empty --link= as a missing value.
  for (const std::string_view arg : args) {
    // Caught before the library runs, so the empty value gets the same message as an empty
    // separate path.
    if (arg == "--link=") {
      *error = "--link needs a path";
      return ParseResult::kError;
    }
  }
  AppOptions o;
  Given g;
  CLI::App app("r2600-sim", "r2600-sim");
  Declare(app, g, o);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Syntax errors, such as a missing value or a value given to a flag, are reported before help
    // or version is looked at.
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    *error = Explain(e);
    return ParseResult::kError;
  }
  // Help is answered before version, and before any unknown word or bad value is reported.
  if (g.help) return ParseResult::kHelp;
  if (g.version) return ParseResult::kVersion;
  // allow_extras collects the words the library did not know; only the first of them is named.
  if (const auto extras = app.remaining(); !extras.empty()) {
    *error = "unknown option " + Quote(extras.front());
    return ParseResult::kError;
  }
  // Values are converted before the checks below, so a bad value is reported ahead of a
  // contradiction between options.
  if (!ApplyValues(g, o, error)) return ParseResult::kError;
  SimulatorOptions& sim = o.simulator;
  if (o.quiet && o.verbose) {
    *error = "--quiet and --verbose contradict each other";
    return ParseResult::kError;
  }
  // A run needs at least one station to answer.
  if (sim.controller.stations.empty()) {
    *error = "no station to play";
    return ParseResult::kError;
  }
  if (sim.faults.repeat_script && sim.faults.script.empty()) {
    *error = "--script-repeat needs a --script";
    return ParseResult::kError;
  }
  *options = std::move(o);
  return ParseResult::kRun;
}

// Declares the options on throwaway objects only to list their names, so the list follows Declare.
std::vector<std::string> OptionNames() {
  AppOptions o;
  Given g;
  CLI::App app("r2600-sim", "r2600-sim");
  Declare(app, g, o);
  return kaviros::cli::OptionNames(app);
}

// R2600SIM_VERSION must be a string literal, joined to the text at compile time.
std::string VersionText() { return "r2600-sim " R2600SIM_VERSION "\n"; }

std::string HelpText() {
  return R"(Usage: r2600-sim [OPTIONS]

Plays one or more R2600/R2601 process controllers on a pseudo-terminal, so
that the driver and melbax can be run and checked without a plant.

The first line printed is the terminal's path, e.g. /dev/pts/3: give it to
the driver as its port (melbax --port /dev/pts/3 ...). The simulator answers
until Ctrl-C (SIGINT) or SIGTERM and leaves nothing behind. Each station
runs a heating process: F0 actual temperature and F1 setpoint in 0.1 degC,
F2 output in %, F3 deviation; PI 00 is the target setpoint, F5 the
equipment status; PI F4 (reset) and station FF are never answered.

Controllers:
  --stations LIST     station addresses to answer, hexadecimal, separated by
                      commas (default 01), e.g. --stations 01,02,0A
  --set PI=VALUE      preset parameter PI (hexadecimal) on every station;
                      VALUE is decimal, negative or 0x-hexadecimal;
                      repeatable, e.g. --set 10=0x1234 --set 00=-50
  --read-only LIST    parameter indices (hexadecimal) whose writes are
                      refused with the not-ready status bit 08
  --service-request   acknowledge writes with the service-request bit 80,
                      which makes the driver read the value back
  --freeze            keep the process still: F0-F3 and the operating-time
                      counter (PI 21) do not move

Line:
  --baud RATE         send replies no faster than a line at RATE baud,
                      11 bits per character; a pseudo-terminal has no speed
                      of its own (default: no pacing)
  --line BAUD:DPS     answer only while the driver has the line at this
                      setting, e.g. 9600:8E1, as a controller at that
                      setting would; a pseudo-terminal keeps the rate and
                      the stop bits, not data bits and parity, so only
                      those two are compared (default: any setting)
  --turnaround MS     think MS milliseconds before each reply (default 0)
  --frame-gap MS      drop an unfinished request after MS milliseconds of
                      quiet (default 100; 0: never)

Faults (at most one per reply):
  --fault KIND=P      give a reply fault KIND with probability P, from 0 to
                      1 or as a percentage (5%); repeatable
  --script LIST       faults for the next replies in order, after which the
                      --fault chances take over, e.g.
                      --script ok,silence,flip,ok*3,delay:2000
  --script-repeat     run the script again and again
  --delay MS          how late a delayed reply comes (default 1500)
  --seed N            seed of the random choices (default: random, shown at
                      start); the same seed and requests give the same faults
  KIND, with its optional argument:
    silence           no reply at all
    delay[:MS]        the reply, MS milliseconds late
    flip[:BYTE]       one bit flipped, in byte BYTE of the reply (from 0)
    checksum          a wrong checksum
    station[:HH]      the reply carries another station address HH (hex)
    truncate[:N]      the last N bytes missing
    extra[:N]         N random bytes after the reply
    garbage[:N]       N random bytes before the reply
    drop[:N]          N bytes missing anywhere
    status[:HH]       status bits HH (hex, default 20) set in the reply
  In a script, ok passes a reply unchanged and STEP*N repeats a step.

Output:
  --link PATH         also make PATH a symbolic link to the terminal; it is
                      removed at exit (an existing file is never replaced)
  --exit-on-eof       also stop when standard input reaches its end
  -q, --quiet         print nothing but the terminal's path
  -v, --verbose       log every request and reply in hex on standard error
  -h, --help          this text
  --version           the version

Exit status: 0 after a clean stop, 1 when the terminal failed, 2 for bad
options.

Examples:
  r2600-sim
  r2600-sim --stations 01,02 --link /tmp/r2600 --verbose
  r2600-sim --fault silence=5% --fault flip=2% --seed 7
  r2600-sim --script silence*4,ok --service-request --read-only 60
)";
}

// Builds the one-line summary, e.g. stations 01, 0A; paced at 9600 baud; process frozen; no
// faults. The seed is shown only when some fault can occur.
std::string DescribeSetup(const AppOptions& options) {
  const SimulatorOptions& sim = options.simulator;
  std::string text = "station";
  if (sim.controller.stations.size() > 1) text += "s";
  for (size_t i = 0; i < sim.controller.stations.size(); ++i) {
    char hex[4];
    // Two uppercase hex digits plus the terminator fit in four bytes.
    std::snprintf(hex, sizeof hex, "%02X", sim.controller.stations[i]);
    text += (i == 0 ? " " : ", ") + std::string(hex);
  }
  text += sim.baud > 0 ? "; paced at " + std::to_string(sim.baud) + " baud"
                       : "; no pacing";
  if (sim.answer_only_at) {
    text += "; answers at " + std::to_string(sim.answer_only_at->baud) +
            " baud, " + (sim.answer_only_at->two_stop_bits ? "2" : "1") +
            " stop bit" + (sim.answer_only_at->two_stop_bits ? "s" : "") +
            " only";
  }
  if (sim.controller.service_request) text += "; writes ask for read-back";
  if (sim.controller.frozen) text += "; process frozen";
  std::string faults;
  // Kinds with no chance are left out, and %g prints a chance of 0.05 as 5%.
  for (size_t i = 1; i < kFaultKinds; ++i) {
    const double p = sim.faults.probability[i];
    if (p <= 0) continue;
    char item[48];
    std::snprintf(item, sizeof item, "%s%s %g%%", faults.empty() ? "" : ", ",
                  FaultName(static_cast<FaultKind>(i)), p * 100);
    faults += item;
  }
  // A script is reported by its step count, e.g. a script of 5 steps, repeated.
  if (!sim.faults.script.empty()) {
    faults += (faults.empty() ? "" : ", ") + std::string("a script of ") +
              std::to_string(sim.faults.script.size()) + " steps";
    if (sim.faults.repeat_script) faults += ", repeated";
  }
  text += faults.empty() ? "; no faults"
                         : "; faults: " + faults + " (seed " +
                               std::to_string(sim.faults.seed) + ")";
  return text;
}

}  // namespace r2600sim

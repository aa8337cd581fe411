/*
 * Checks ParseOptions on command lines given as string_view vectors: the defaults, each group of
 * options and the forms their values take, the split between running, help, version and error, and
 * the one-line summary DescribeSetup builds from parsed options. Two tests keep the help text and
 * a shell completion script in step with OptionNames, so an option the parser accepts but the help
 * or completion leaves out fails here. Bad input is a table of cases, each checked for kError and
 * a fragment of the message.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace r2600sim {
namespace {

using namespace std::chrono_literals;

// Same arguments as ParseOptions; gives each test one short name to call.
ParseResult Parse(std::vector<std::string_view> args, AppOptions* options,
                  std::string* error) {
  return ParseOptions(args, options, error);
}

// A failed parse is recorded with its message, but the test goes on with whatever options were
// filled in.
AppOptions ParseOk(std::vector<std::string_view> args) {
  AppOptions options;
  std::string error;
  EXPECT_EQ(Parse(args, &options, &error), ParseResult::kRun) << error;
  return options;
}

// Turns a fault kind into its index in faults.probability.
size_t Kind(FaultKind kind) { return static_cast<size_t>(kind); }

// With no arguments: station 01 alone, baud 0 meaning no pacing, no link, no seed given, a 1500 ms
// fault delay and a 100 ms frame gap.
TEST(SimOptions, Defaults) {
  const AppOptions o = ParseOk({});
  EXPECT_EQ(o.simulator.controller.stations, std::vector<uint8_t>{0x01});
  EXPECT_EQ(o.simulator.baud, 0u);
  EXPECT_FALSE(o.simulator.controller.service_request);
  EXPECT_FALSE(o.simulator.controller.frozen);
  EXPECT_TRUE(o.simulator.link.empty());
  EXPECT_FALSE(o.seed_given);
  EXPECT_EQ(o.simulator.faults.delay, 1500ms);
  EXPECT_EQ(o.simulator.frame_gap, 100ms);
}

// Stations accept hex with or without 0x in either case, and the repeated 01 is dropped while
// first-seen order is kept. Negative presets are stored in the width of their parameter: 00=-50
// becomes 65536 - 50 = 0xFFCE, F2=-100 becomes 256 - 100 = 0x9C, while 21 keeps 123456, which
// needs more than 16 bits.
TEST(SimOptions, Controllers) {
  const AppOptions o =
      ParseOk({"--stations", "01,0a,0x10,01", "--service-request",
               "--read-only=60,64", "--freeze", "--set", "10=0x1234", "--set",
               "00=-50", "--set", "F2=-100", "--set", "21=123456"});
  EXPECT_EQ(o.simulator.controller.stations,
            (std::vector<uint8_t>{0x01, 0x0A, 0x10}));
  EXPECT_TRUE(o.simulator.controller.service_request);
  EXPECT_EQ(o.simulator.controller.read_only,
            (std::vector<uint8_t>{0x60, 0x64}));
  EXPECT_TRUE(o.simulator.controller.frozen);
  using Preset = std::pair<uint8_t, uint32_t>;
  EXPECT_EQ(o.presets,
            (std::vector<Preset>{
                {0x10, 0x1234}, {0x00, 0xFFCE}, {0xF2, 0x9C}, {0x21, 123456}}));
}

// Options take both "NAME VALUE" and "NAME=VALUE"; chances may be fractions or percentages, so 2%
// gives 0.02; silence*2 repeats a step, making "ok,silence*2" a script of three steps.
TEST(SimOptions, LineAndFaults) {
  const AppOptions o = ParseOk(
      {"--baud", "9600", "--turnaround", "5", "--frame-gap=0", "--fault",
       "silence=0.05", "--fault", "flip=2%", "--script", "ok,silence*2",
       "--script-repeat", "--delay", "2000", "--seed", "42"});
  const SimulatorOptions& s = o.simulator;
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.turnaround, 5ms);
  EXPECT_EQ(s.frame_gap, 0ms);
  EXPECT_DOUBLE_EQ(s.faults.probability[Kind(FaultKind::kSilence)], 0.05);
  EXPECT_DOUBLE_EQ(s.faults.probability[Kind(FaultKind::kFlip)], 0.02);
  EXPECT_EQ(s.faults.script.size(), 3u);
  EXPECT_TRUE(s.faults.repeat_script);
  EXPECT_EQ(s.faults.delay, 2000ms);
  EXPECT_EQ(s.faults.seed, 42u);
  EXPECT_TRUE(o.seed_given);
}

// answer_only_at stays unset until --line is given; the PtyLine kept holds the rate and a flag
// that is false for 8E1 and true for both 7O2 and 8N1.5, whatever the parity or data bits.
TEST(SimOptions, LineToAnswerAt) {
  EXPECT_FALSE(ParseOk({}).simulator.answer_only_at);
  EXPECT_EQ(ParseOk({"--line", "4800:8E1"}).simulator.answer_only_at,
            (PtyLine{4800, false}));
  EXPECT_EQ(ParseOk({"--line", "9600:7O2"}).simulator.answer_only_at,
            (PtyLine{9600, true}));
  EXPECT_EQ(ParseOk({"--line", "1200:8N1.5"}).simulator.answer_only_at,
            (PtyLine{1200, true}));
}

TEST(SimOptions, Output) {
  // -v is the short form of --verbose.
  const AppOptions o = ParseOk({"--link", "/tmp/x", "--exit-on-eof", "-v"});
  EXPECT_EQ(o.simulator.link, "/tmp/x");
  EXPECT_TRUE(o.exit_on_eof);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(ParseOk({"--quiet"}).quiet);
}

TEST(SimOptions, HelpAndVersion) {
  AppOptions o;
  std::string error;
  // --help wins even after other valid options.
  EXPECT_EQ(Parse({"--stations", "01", "--help"}, &o, &error),
            ParseResult::kHelp);
  EXPECT_EQ(Parse({"-h"}, &o, &error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"--version"}, &o, &error), ParseResult::kVersion);
  EXPECT_NE(VersionText().find("r2600-sim "), std::string::npos);
}

TEST(SimOptions, HelpNamesEveryOption) {
  // Besides every option, the help must show each fault kind with its argument form, such as
  // flip[:BYTE].
  const std::string help = HelpText();
  for (const char* option :
       {"--stations",   "--set",       "--read-only",     "--service-request",
        "--freeze",     "--baud",      "--turnaround",    "--frame-gap",
        "--fault",      "--script",    "--script-repeat", "--delay",
        "--seed",       "--link",      "--exit-on-eof",   "--quiet",
        "--verbose",    "--help",      "--version",       "silence",
        "delay[:MS]",   "flip[:BYTE]", "checksum",        "station[:HH]",
        "truncate[:N]", "extra[:N]",   "garbage[:N]",     "drop[:N]",
        "status[:HH]"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

// The hand-written help and the parser must not drift apart; --station is
// the one alias left out of the help.
TEST(SimOptions, HelpNamesWhatTheParserKnows) {
  const std::string help = HelpText();
  for (const std::string& name : OptionNames()) {
    if (name == "--station") continue;
    // A name counts as listed only when a space precedes it and a space or comma follows, so
    // "--script" inside "--script-repeat" does not count for "--script".
    EXPECT_TRUE(help.find(" " + name + " ") != std::string::npos ||
                help.find(" " + name + ",") != std::string::npos)
        << name;
  }
}

TEST(SimOptions, CompletionOffersWhatTheParserKnows) {
  // R2600SIM_COMPLETION names the completion script file the test reads whole.
  std::ifstream file(R2600SIM_COMPLETION);
  ASSERT_TRUE(file) << R2600SIM_COMPLETION;
  std::string script((std::istreambuf_iterator<char>(file)), {});
  // Newlines and double quotes become spaces so a name ending a line or closing a quoted word list
  // still has a space on each side for the search below.
  for (char& c : script) {
    if (c == '\n' || c == '"') c = ' ';
  }
  for (const std::string& name : OptionNames()) {
    EXPECT_NE(script.find(" " + name + " "), std::string::npos) << name;
  }
}

// One rejected command line: a test name, the arguments and a fragment the error message must
// contain.
struct BadCase {
  const char* name;
  std::vector<std::string_view> args;
  const char* message;  // part of the error
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class SimBadOptions : public ::testing::TestWithParam<BadCase> {};

// Only the result and the message fragment are checked; what the options hold after an error is
// not.
TEST_P(SimBadOptions, ClearError) {
  AppOptions o;
  std::string error;
  EXPECT_EQ(Parse(GetParam().args, &o, &error), ParseResult::kError);
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Cases cover unknown names and bare words, missing or unwanted values, stations outside 00 to FA
// or not in hex, parameter indexes with no such parameter, values too wide for their parameter,
// fault chances above 1 alone or together (0.6 plus 60% makes 1.2), ok given as a fault kind,
// --script-repeat without a script, and --quiet with --verbose.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimBadOptions,
    ::testing::Values(
        BadCase{"Unknown", {"--colour"}, "unknown option '--colour'"},
        BadCase{"Positional", {"ttyS0"}, "unknown option 'ttyS0'"},
        BadCase{"MissingValue", {"--baud"}, "--baud needs a value"},
        BadCase{"FlagWithValue", {"--freeze=yes"}, "--freeze takes no value"},
        BadCase{"StationNotHex", {"--stations", "1g"}, "bad station '1g'"},
        BadCase{"StationBroadcast", {"--stations", "FF"}, "choose 00 to FA"},
        BadCase{"StationTooLarge", {"--stations", "100"}, "bad station '100'"},
        BadCase{"StationEmptyItem", {"--stations", "01,,02"}, "bad station ''"},
        BadCase{
            "ReadOnlyUnknownIndex", {"--read-only", "0A"}, "no such parameter"},
        BadCase{
            "ReadOnlyNotHex", {"--read-only", "x"}, "bad parameter index 'x'"},
        BadCase{"SetWithoutValue", {"--set", "10"}, "expected PI=VALUE"},
        BadCase{"SetUnknownIndex", {"--set", "0A=1"}, "no such parameter"},
        BadCase{"SetTooLargeForByte",
                {"--set", "35=256"},
                "does not fit the 8-bit"},
        BadCase{"SetTooNegative",
                {"--set", "10=-32769"},
                "does not fit the 16-bit"},
        BadCase{"SetNotANumber", {"--set", "10=abc"}, "must be a number"},
        BadCase{"BaudNotANumber", {"--baud", "fast"}, "bad --baud 'fast'"},
        BadCase{"BaudTooHigh", {"--baud", "9999999"}, "bad --baud"},
        BadCase{"NegativeDelay", {"--delay", "-5"}, "bad --delay '-5'"},
        BadCase{"FaultUnknownKind",
                {"--fault", "fire=0.1"},
                "bad --fault 'fire=0.1'"},
        BadCase{"FaultOk", {"--fault", "ok=0.1"}, "bad --fault"},
        BadCase{
            "FaultWithoutChance", {"--fault", "silence"}, "expected KIND=P"},
        BadCase{"FaultChanceTooLarge",
                {"--fault", "silence=1.5"},
                "between 0 and 1"},
        BadCase{"FaultChanceSum",
                {"--fault", "silence=0.6", "--fault", "flip=60%"},
                "add up to more than 1"},
        BadCase{"ScriptUnknownKind",
                {"--script", "ok,fire"},
                "bad --script: unknown fault"},
        BadCase{"RepeatWithoutScript", {"--script-repeat"}, "needs a --script"},
        BadCase{"SeedNotANumber", {"--seed", "-1"}, "bad --seed"},
        BadCase{"EmptyLink", {"--link="}, "--link needs a path"},
        BadCase{"LineWithoutFrame", {"--line", "9600"}, "expected BAUD:DPS"},
        BadCase{"LineParity", {"--line", "9600:8X1"}, "parity must be"},
        BadCase{"LineOddRate",
                {"--line", "14400:8E1"},
                "a terminal has no rate 14400"},
        BadCase{"QuietAndVerbose", {"--quiet", "--verbose"}, "contradict"}),
    [](const auto& info) { return std::string(info.param.name); });

// The summary joins its parts with semicolons: stations, pacing, read-back, an answer-only rate
// when --line is given, and faults with their percentage and seed; a single station is written in
// the singular.
TEST(SimOptions, SetupInOneLine) {
  const AppOptions o =
      ParseOk({"--stations", "01,02", "--baud", "9600", "--fault", "silence=5%",
               "--seed", "7", "--service-request"});
  EXPECT_EQ(DescribeSetup(o),
            "stations 01, 02; paced at 9600 baud; writes ask for read-back; "
            "faults: silence 5% (seed 7)");
  EXPECT_EQ(DescribeSetup(ParseOk({})), "station 01; no pacing; no faults");
  EXPECT_EQ(DescribeSetup(ParseOk({"--line", "4800:8E2"})),
            "station 01; no pacing; answers at 4800 baud, 2 stop bits only; "
            "no faults");
}

}  // namespace
}  // namespace r2600sim

/*
 * Checks ParseCommandLine through Parse: defaults, option values, the type each address gets,
 * hexadecimal stations, handling of "--", and a table of error messages. Further tests check that
 * the usage text of both systems and the shell completion script name every option and command the
 * parser knows. A last one checks that each system's usage speaks of its own ports.
 */
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace melbax::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

ParseResult Parse(std::vector<std::string> args) {
  return ParseCommandLine(args);
}

// Line options left unset keep the driver's defaults through GivenLine; the time-out defaults to
// 1000 ms.
TEST(ParseCommandLine, DefaultsLeaveTheLineToTheDriver) {
  const ParseResult parsed = Parse({"-p", "pts/3", "read", "0110"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.command, Command::kRead);
  EXPECT_EQ(o.port, "pts/3");
  EXPECT_FALSE(o.baud);
  EXPECT_FALSE(o.dataBits);
  EXPECT_FALSE(o.parity);
  EXPECT_FALSE(o.stopBits);
  EXPECT_EQ(o.timeoutMs, 1000u);
  EXPECT_EQ(o.driverPath, "");
  EXPECT_FALSE(o.trace);
  EXPECT_EQ(o.verbosity, Verbosity::kNormal);
}

TEST(ParseCommandLine, LineOptionsBecomeRecordCodes) {
  // Options go before and after the command, as "--baud=1200" or "--baud 1200", with the parity
  // name in upper case.
  const ParseResult parsed =
      Parse({"read", "0110", "--baud=1200", "--data-bits", "7", "--parity",
             "ODD", "--stop-bits", "1.5", "--timeout", "250", "--port",
             "/dev/ttyS0", "--driver", "/opt/k.so", "--trace", "-q"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const Options& o = *parsed.options;
  EXPECT_THAT(o.baud, Optional(1200));
  EXPECT_THAT(o.dataBits, Optional(7));
  EXPECT_THAT(o.parity, Optional(1));
  // The text 1.5 is taken as stop-bits code 1.
  EXPECT_THAT(o.stopBits, Optional(1));
  EXPECT_EQ(o.timeoutMs, 250u);
  EXPECT_EQ(o.port, "/dev/ttyS0");
  EXPECT_EQ(o.driverPath, "/opt/k.so");
  EXPECT_TRUE(o.trace);
  EXPECT_EQ(o.verbosity, Verbosity::kQuiet);
}

struct ParityCase {
  const char* text;
  uint16_t code;
};

class ParityTest : public ::testing::TestWithParam<ParityCase> {};

// Full names and single letters in either case give the same code.
TEST_P(ParityTest, NamesMapToCodes) {
  const ParseResult parsed = Parse({"info", "--parity", GetParam().text});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_THAT(parsed.options->parity, Optional(GetParam().code));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ParityTest,
    ::testing::Values(ParityCase{"none", 0}, ParityCase{"n", 0},
                      ParityCase{"odd", 1}, ParityCase{"even", 2},
                      ParityCase{"E", 2}, ParityCase{"mark", 3},
                      ParityCase{"space", 4}));

struct TargetCase {
  const char* name;
  const char* arg;
  const char* address;
  DataType type;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, TypeIsNamedOrFollowsTheAddress) {
  const TargetCase& c = GetParam();
  const ParseResult parsed = Parse({"read", c.arg});
  ASSERT_TRUE(parsed.options) << parsed.error;
  ASSERT_EQ(parsed.options->targets.size(), 1u);
  EXPECT_EQ(parsed.options->targets[0].text, c.address);
  // The type is the one named after ':' or follows from the form of the address, and the label
  // stays the argument as typed.
  EXPECT_EQ(parsed.options->targets[0].type(), c.type);
  EXPECT_EQ(parsed.options->targets[0].label(), c.arg);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetTest,
    ::testing::Values(
        TargetCase{"Plain", "0110", "0110", DataType::kUint16},
        TargetCase{"WithBitNumber", "011003", "011003", DataType::kBit},
        TargetCase{"CycleValue", "01f2", "01f2", DataType::kInt16},
        TargetCase{"AfterCycleValues", "01F4", "01F4", DataType::kUint16},
        TargetCase{"Named", "0121:int32", "0121", DataType::kInt32},
        TargetCase{"NamedBlock", "01F0:block", "01F0", DataType::kBlock},
        TargetCase{"NamedOverridesDefault", "011003:uint16", "011003",
                   DataType::kUint16},
        TargetCase{"EmptyAddress", ":int16", "", DataType::kInt16}),
    [](const auto& info) { return info.param.name; });

TEST(ParseCommandLine, WriteTakesNegativeAndHexValues) {
  ParseResult parsed = Parse({"write", "0110:int16", "-5"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->value, -5);
  // Hex values are accepted; 0xFFFF fits uint16, the type 0110 gets by default.
  parsed = Parse({"write", "0110", "0xFFFF"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->value, 0xFFFF);
}

TEST(ParseCommandLine, StationIsHexadecimal) {
  // A single digit and a 0x prefix are accepted; three digits are refused in the error table.
  for (const auto& [text, station] : std::vector<std::pair<std::string, int>>{
           {"01", 1}, {"1a", 0x1A}, {"FF", 0xFF}, {"0x10", 0x10}, {"7", 7}}) {
    const ParseResult parsed = Parse({"status", text});
    ASSERT_TRUE(parsed.options) << text << ": " << parsed.error;
    EXPECT_EQ(parsed.options->station, station) << text;
  }
}

TEST(ParseCommandLine, MonitorBounds) {
  // An interval of 0 is accepted, and the duration may be fractional.
  const ParseResult parsed = Parse({"monitor", "0110", "--interval", "0",
                                    "--count", "3", "--duration", "2.5"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->intervalMs, 0);
  EXPECT_THAT(parsed.options->count, Optional(3));
  EXPECT_THAT(parsed.options->durationS, Optional(2.5));
}

TEST(ParseCommandLine, HelpWinsOverEverythingElse) {
  // --help after a command still gives help.
  const ParseResult parsed = Parse({"read", "--help"});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->command, Command::kHelp);
}

TEST(ParseCommandLine, DoubleDashEndsOptions) {
  // After "--", "-0110" is an address, not an option.
  const ParseResult parsed = Parse({"read", "--", "-0110"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->targets[0].text, "-0110");
}

TEST(ParseCommandLine, DoubleDashBeforeTheCommandKeepsItACommand) {
  // "--" before the command still lets read be taken as the command.
  const ParseResult parsed = Parse({"-p", "pts/3", "--", "read", "0110"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->command, Command::kRead);
  ASSERT_EQ(parsed.options->targets.size(), 1u);
  EXPECT_EQ(parsed.options->targets[0].text, "0110");
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, SaysWhatIsWrong) {
  const ParseResult parsed = Parse(GetParam().args);
  EXPECT_FALSE(parsed.options);
  // Matched as a substring, so a message may carry more text around it.
  EXPECT_THAT(parsed.error, HasSubstr(GetParam().error));
}

// Ranges seen here: baud 1 to 32767 and timeout 1 to 60000, the cap LongerTimeoutMs keeps. A write
// value is checked against the signed range of its type, so 0xFFFB is refused for int16 where -5
// is taken, and a value too large to parse is "not a number" rather than out of range.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"NoCommand", {}, "no command given"},
        ErrorCase{"UnknownCommand", {"frob"}, "unknown command 'frob'"},
        ErrorCase{"UnknownOption", {"info", "--frob"}, "unknown option --frob"},
        ErrorCase{"MissingValue", {"info", "--port"}, "--port needs a value"},
        ErrorCase{
            "FlagWithValue", {"info", "--trace=1"}, "--trace takes no value"},
        ErrorCase{"InfoWithArgument", {"info", "x"}, "info takes no"},
        ErrorCase{"ReadWithoutAddress", {"read"}, "at least one address"},
        ErrorCase{"UnknownType",
                  {"read", "0110:float"},
                  "unknown type 'float' in 0110:float"},
        ErrorCase{"WriteWithoutValue",
                  {"write", "0110"},
                  "write takes ADDR[:TYPE] VALUE"},
        ErrorCase{"WriteNotANumber",
                  {"write", "0110", "12a"},
                  "value '12a' is not a number"},
        ErrorCase{"WriteOutOfRange",
                  {"write", "0110", "65536"},
                  "value 65536 is out of range for uint16 (0 to 65535)"},
        ErrorCase{"WriteNegativeUnsigned",
                  {"write", "0110", "-1"},
                  "out of range for uint16"},
        ErrorCase{"WriteInt16TooLarge",
                  {"write", "0110:int16", "0xFFFB"},
                  "out of range for int16 (-32768 to 32767)"},
        ErrorCase{"WriteBitTwo",
                  {"write", "011003", "2"},
                  "out of range for bit (0 to 1)"},
        ErrorCase{"WriteBlock",
                  {"write", "01F0:block", "1"},
                  "a block cannot be written"},
        ErrorCase{"WriteHugeValue",
                  {"write", "0110", "99999999999999999999"},
                  "is not a number"},
        ErrorCase{"BlockOfOtherType",
                  {"block", "01F0:int16"},
                  "block reads the type block only"},
        ErrorCase{"BlockTwoAddresses",
                  {"block", "01F0", "02F0"},
                  "block takes one address"},
        ErrorCase{"StationTooLong",
                  {"status", "100"},
                  "station '100': expected two hexadecimal digits"},
        ErrorCase{"StationNotHex", {"reset", "xy"}, "station 'xy'"},
        ErrorCase{"StationMissing", {"reset"}, "reset takes one station"},
        ErrorCase{"BaudTooHigh",
                  {"info", "--baud", "38400"},
                  "--baud 38400: expected a number from 1 to 32767"},
        ErrorCase{"DataBits", {"info", "--data-bits", "9"}, "--data-bits 9"},
        ErrorCase{"Parity", {"info", "--parity", "evn"}, "--parity evn"},
        ErrorCase{"StopBits", {"info", "--stop-bits", "3"}, "--stop-bits 3"},
        ErrorCase{"TimeoutZero",
                  {"info", "--timeout", "0"},
                  "--timeout 0: expected a number from 1 to 60000"},
        ErrorCase{
            "CountZero", {"monitor", "0110", "--count", "0"}, "--count 0"},
        ErrorCase{"DurationNegative",
                  {"monitor", "0110", "--duration=-1"},
                  "--duration -1"},
        ErrorCase{"IntervalForRead",
                  {"read", "0110", "--interval", "10"},
                  "--interval applies to monitor only"},
        ErrorCase{"EmptyPort", {"info", "--port="}, "--port needs a name"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace melbax::tool

namespace melbax::tool {
namespace {

// The later occurrence wins; -p and --port set the same field, and --json counts after the
// command.
TEST(ParseCommandLine, LastOfARepeatedOptionCounts) {
  const ParseResult parsed =
      Parse({"-p", "a", "read", "0110", "--port=b", "--timeout", "5",
             "--timeout", "7", "--json"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->port, "b");
  EXPECT_EQ(parsed.options->timeoutMs, 7u);
  EXPECT_TRUE(parsed.options->json);
}

TEST(ParseCommandLine, VersionNeedsNoCommand) {
  // --version is taken anywhere and replaces the command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"read", "0110", "--version"}}) {
    const ParseResult parsed = Parse(args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->command, Command::kVersion);
  }
}

// The hand-written help and the parser must not drift apart.
TEST(Usage, NamesEveryOptionAndCommandOnEachSystem) {
  for (const bool windows : {false, true}) {
    const std::string usage = UsageText(windows);
    // Each option name must follow a space in the usage of both systems.
    for (const std::string& name : OptionNames()) {
      EXPECT_THAT(usage, HasSubstr(" " + name)) << windows;
    }
    for (const std::string& name : CommandNames()) {
      // Each command except help must start a line indented by two spaces and be followed by a
      // space.
      if (name != "help") {
        EXPECT_THAT(usage, HasSubstr("\n  " + name + " "));
      }
    }
  }
}

TEST(Completion, OffersEveryOptionAndCommand) {
  // MELBAX_COMPLETION is the path to the completion script.
  std::ifstream file(MELBAX_COMPLETION);
  ASSERT_TRUE(file) << MELBAX_COMPLETION;
  std::string script((std::istreambuf_iterator<char>(file)), {});
  for (char& c : script) {
    // Newlines and quotes become spaces, so a name at a line end or inside quotes still matches "
    // name ".
    if (c == '\n' || c == '"') c = ' ';
  }
  for (const std::string& name : OptionNames()) {
    EXPECT_THAT(script, HasSubstr(" " + name + " "));
  }
  for (const std::string& name : CommandNames()) {
    EXPECT_THAT(script, HasSubstr(" " + name + " "));
  }
}

TEST(Usage, SpeaksOfThePortsOfItsSystem) {
  EXPECT_THAT(UsageText(false), HasSubstr("/dev/ttyUSB0"));
  EXPECT_THAT(UsageText(false), HasSubstr("r2600-sim\nIt prints the port"));
  const std::string windows = UsageText(true);
  EXPECT_THAT(windows, HasSubstr("COM1"));
  // The Windows usage names COM ports and no /dev path.
  EXPECT_THAT(windows, Not(HasSubstr("/dev")));
  EXPECT_THAT(windows, HasSubstr("r2600-sim"));
}

}  // namespace
}  // namespace melbax::tool

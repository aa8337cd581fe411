// The plant file as users get it wrong, through melbax-gateway --check;
// and the payload rules that do not need a broker.
#include "plant/plant.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.h"
#include "harness.h"
#include "line/scaling.h"
#include "plant/topic_names.h"
#include "process.h"

namespace gateway::test {
namespace {

using kaviros::e2e::RunProgram;

const std::string kGood = R"([gateway]
name = "hall"
[broker]
host = "127.0.0.1"
[[line]]
name = "line1"
port = "/dev/null-port"
[[line.variable]]
name = "temperature"
address = "01F0"
scale = 0.1
)";

// One refused plant: the TOML text and the exact message expected on stderr. Most messages start
// with line:column, where the column is counted in characters (see NotUtf8AfterWideCharacters).
struct BadPlant {
  const char* name;
  std::string text;
  std::string expected;  // after "<file>:"
};

// gtest calls this to describe a parameter, so failures print the case's name rather than the
// whole plant text.
void PrintTo(const BadPlant& c, std::ostream* out) { *out << c.name; }

class BadPlantTest : public ::testing::TestWithParam<BadPlant> {};

// Runs the real program on a temporary file. A refused plant must exit with 2 and print one stderr
// line that starts with the file's path. Stdout must be empty, so nothing of the plant's
// description is printed before the refusal.
TEST_P(BadPlantTest, NamesFileLineAndColumnAndExitsTwo) {
  TempDir dir;
  const std::string file = dir.Write("plant.toml", GetParam().text);
  const auto done = RunProgram(GATEWAY_PROGRAM,
                               {"--check", file, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, file + ":" + GetParam().expected + "\n");
  EXPECT_EQ(done.out, "");
}

// Replaces only the first occurrence of `from`. If `from` is absent, find() returns npos and
// std::string::replace throws std::out_of_range, which fails the case loudly instead of testing
// kGood unchanged.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// kGood with the variable's name, on line 9, column 8.
std::string VariableNamed(const std::string& name) {
  // The quotes are part of what is replaced, so callers pass a whole TOML value: a basic string
  // with escapes, or a literal string such as ''.
  return Replace(kGood, "\"temperature\"", name);
}

// kGood with the line's name, on line 6, column 8.
std::string LineNamed(const std::string& name) {
  // As in VariableNamed, the caller supplies the quoting.
  return Replace(kGood, "\"line1\"", name);
}

// `first` (kGood by default) and a second line on `port`, whose port is
// on line 14, column 8.
std::string SecondLineOn(const std::string& port,
                         const std::string& first = kGood) {
  return first + "[[line]]\nname = \"line2\"\nport = \"" + port +
         "\"\n[[line.variable]]\nname = \"a\"\naddress = \"01F1\"\n";
}

// kGood with the variable at `address` and writable = true on line 12,
// column 12.
std::string WritableAt(const std::string& address) {
  return Replace(kGood, "01F0", address) + "writable = true\n";
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, BadPlantTest,
    ::testing::Values(
        BadPlant{"Syntax", Replace(kGood, "[broker]", "[broker"),
                 "3:8: Error while parsing table header: expected ']', saw "
                 "'\\n'"},
        BadPlant{"UnknownKey", Replace(kGood, "scale", "sclae"),
                 "11:1: unknown key 'sclae' in a variable of line 'line1'"},
        BadPlant{"MissingKey", Replace(kGood, "host = \"127.0.0.1\"\n", ""),
                 "3:1: [broker] needs 'host'"},
        BadPlant{"WrongType", Replace(kGood, "name = \"line1\"", "name = 1"),
                 "6:8: 'name' must be a string"},
        BadPlant{"DuplicateVariable",
                 kGood + "[[line.variable]]\nname = \"temperature\"\n"
                         "address = \"01F1\"\n",
                 "13:8: duplicate variable name 'temperature' in line "
                 "'line1'"},
        BadPlant{"DuplicateLine",
                 kGood +
                     "[[line]]\nname = \"line1\"\nport = \"/dev/x\"\n"
                     "[[line.variable]]\nname = \"a\"\naddress = \"01F1\"\n",
                 "13:8: duplicate line name 'line1'"},
        BadPlant{"RefusedAddress", Replace(kGood, "01F0", "01G0"),
                 "10:11: address '01G0' (uint16) refused by the driver: KAVIR> "
                 "ParseAddress() found illegal character in address string"},
        BadPlant{"UnknownType", Replace(kGood, "01F0", "01F0:float"),
                 "10:11: unknown type 'float' in 01F0:float (types: uint16, "
                 "int16, int32, bit, block)"},
        BadPlant{"BadRange", kGood + "writable = false\nmin = 10\nmax = 5\n",
                 "14:7: 'max' must not be below 'min'"},
        BadPlant{"OutOfBounds",
                 Replace(kGood, "scale = 0.1", "interval_ms = 0"),
                 "11:15: 'interval_ms' must be from 10 to 86400000, not 0"},
        BadPlant{"WritableCycleValue", kGood + "writable = true\n",
                 "12:12: cycle values (F0 to F3) are measured, not writable"},
        BadPlant{"NoLines",
                 "[gateway]\nname = \"hall\"\n[broker]\nhost = \"h\"\n",
                 "1:1: the plant file needs 'line'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names that would break the topic layout, at the name's position.
INSTANTIATE_TEST_SUITE_P(
    Names, BadPlantTest,
    ::testing::Values(
        BadPlant{"VariableStatus", VariableNamed("\"status\""),
                 "9:8: variable name 'status' is reserved: it would clash "
                 "with the line's status topic"},
        BadPlant{"VariableSet", VariableNamed("\"set\""),
                 "9:8: variable name 'set' is reserved: topics ending in "
                 "/set and /set/result carry write requests and their "
                 "results"},
        BadPlant{"VariableResult", VariableNamed("\"result\""),
                 "9:8: variable name 'result' is reserved: topics ending in "
                 "/set and /set/result carry write requests and their "
                 "results"},
        BadPlant{"LineStatus", LineNamed("\"status\""),
                 "6:8: line name 'status' is reserved: it would clash with "
                 "the gateway's status topic"},
        BadPlant{"PlusWildcard", VariableNamed("\"t+1\""),
                 "9:8: variable name 't+1' holds '+', an MQTT wildcard"},
        BadPlant{"HashWildcard", LineNamed("\"line#\""),
                 "6:8: line name 'line#' holds '#', an MQTT wildcard"},
        BadPlant{"Separator", VariableNamed("\"a/b\""),
                 "9:8: variable name 'a/b' holds '/', the topic level "
                 "separator"},
        BadPlant{"EmptyVariable", VariableNamed("\"\""),
                 "9:8: variable name '' is empty"},
        BadPlant{"EmptyLine", LineNamed("''"), "6:8: line name '' is empty"},
        BadPlant{"ControlCharacter", VariableNamed("\"a\\u0007b\""),
                 "9:8: variable name 'a\\x07b' holds a control character"},
        BadPlant{"Newline", LineNamed("\"a\\nb\""),
                 "6:8: line name 'a\\nb' holds a control character"},
        BadPlant{"C1Control", VariableNamed("\"a\\u0085\""),
                 "9:8: variable name 'a\\u0085' holds a control character"},
        BadPlant{"NotAscii", VariableNamed("\"temp\u00e9rature\""),
                 "9:8: variable name 'temp\u00e9rature' holds '\u00e9': only "
                 "ASCII letters, digits, '-', '_' and '.' may be used"},
        BadPlant{"Space", LineNamed("\"line 1\""),
                 "6:8: line name 'line 1' holds ' ': only ASCII letters, "
                 "digits, '-', '_' and '.' may be used"},
        BadPlant{"TooLong", VariableNamed("\"" + std::string(65, 'v') + "\""),
                 "9:8: variable name '" + std::string(65, 'v') +
                     "' is longer than 64 characters"},
        BadPlant{"GatewayWildcard", Replace(kGood, "\"hall\"", "\"hall+\""),
                 "2:8: gateway name 'hall+' holds '+', an MQTT wildcard"},
        BadPlant{"PrefixEmptyLevel",
                 Replace(kGood, "host = \"127.0.0.1\"",
                         "host = \"127.0.0.1\"\nprefix = \"a//b\""),
                 "5:10: 'prefix' level '' is empty (the prefix is topic "
                 "levels separated by '/')"},
        BadPlant{"PrefixWildcard",
                 Replace(kGood, "host = \"127.0.0.1\"",
                         "host = \"127.0.0.1\"\nprefix = \"a/#\""),
                 "5:10: 'prefix' level '#' holds '#', an MQTT wildcard (the "
                 "prefix is topic levels separated by '/')"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text that is not UTF-8, or holds control characters, never gets past the
// reader (it would reach topics, JSON payloads and log lines); messages
// show the user's text escaped, on one line.
INSTANTIATE_TEST_SUITE_P(
    Text, BadPlantTest,
    ::testing::Values(
        BadPlant{"NotUtf8InName", VariableNamed("\"temp\xff\""),
                 "9:13: not valid UTF-8 (byte 0xff)"},
        BadPlant{"NotUtf8InUnit",
                 kGood + "unit = \"\xc3\x28"
                         "C\"\n",
                 "12:9: not valid UTF-8 (byte 0xc3)"},
        BadPlant{"OverlongUtf8",
                 kGood + "unit = \"\xc0\xaf"
                         "C\"\n",
                 "12:9: not valid UTF-8 (byte 0xc0)"},
        BadPlant{"NotUtf8AfterWideCharacters",
                 kGood + "unit = \"\u00b0\U0001F525\xff\"\n",
                 "12:11: not valid UTF-8 (byte 0xff)"},
        BadPlant{"NotUtf8AfterByteOrderMark", "\xef\xbb\xbf# \xff\n" + kGood,
                 "1:3: not valid UTF-8 (byte 0xff)"},
        BadPlant{"NotUtf8InComment", kGood + "# \xfe\n",
                 "12:3: not valid UTF-8 (byte 0xfe)"},
        BadPlant{"ControlInUnit", kGood + "unit = \"\\u001b[31mC\"\n",
                 "12:8: 'unit' must not hold control characters"},
        BadPlant{"NulInPort",
                 Replace(kGood, "/dev/null-port", "/dev/ttyS0\\u0000x"),
                 "7:8: 'port' must not hold control characters"},
        // The parser's own message holds the newline it saw.
        BadPlant{"NewlineInParserMessage", kGood + "writable = tr\n",
                 "12:14: Error while parsing boolean: expected 'true', saw "
                 "'tr\\n'"},
        BadPlant{"ControlInKey", kGood + "\"sc\\u0007ale\" = 1\n",
                 "12:1: unknown key 'sc\\x07ale' in a variable of line "
                 "'line1'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two lines on one device, at the second line's port.
INSTANTIATE_TEST_SUITE_P(
    Devices, BadPlantTest,
    ::testing::Values(
        BadPlant{"SamePath", SecondLineOn("/dev/null-port"),
                 "14:8: port '/dev/null-port' is the device of line 'line1' "
                 "(/dev/null-port)"},
        BadPlant{"DeviceName", SecondLineOn("null-port"),
                 "14:8: port 'null-port' is the device of line 'line1' "
                 "(/dev/null-port)"},
        BadPlant{"DotsAndSlashes", SecondLineOn("/dev/./x/..//null-port"),
                 "14:8: port '/dev/./x/..//null-port' is the device of line "
                 "'line1' (/dev/null-port)"}),
    [](const auto& info) { return std::string(info.param.name); });

// kGood with `lines` (TOML) before the line's variables, on line 8.
std::string LineWith(const std::string& lines) {
  return Replace(kGood, "[[line.variable]]", lines + "\n[[line.variable]]");
}

// kGood with `keys` (TOML) after the broker's host, on line 5.
std::string BrokerWith(const std::string& keys) {
  return Replace(kGood, "host = \"127.0.0.1\"\n",
                 "host = \"127.0.0.1\"\n" + keys + "\n");
}

// The Sparkplug B profile's keys and the names of its devices.
INSTANTIATE_TEST_SUITE_P(
    Sparkplug, BadPlantTest,
    ::testing::Values(
        BadPlant{"UnknownProfile", BrokerWith("profile = \"xml\""),
                 "5:11: 'profile' must be \"json\" or \"sparkplug\""},
        BadPlant{"GroupWithoutSparkplug", BrokerWith("group_id = \"site\""),
                 "5:12: 'group_id' needs profile = \"sparkplug\""},
        BadPlant{"BdSeqFileWithoutSparkplug",
                 BrokerWith("bdseq_file = \"/var/lib/x\""),
                 "5:14: 'bdseq_file' needs profile = \"sparkplug\""},
        BadPlant{"BdSeqFileAFolder",
                 BrokerWith("profile = \"sparkplug\"\nbdseq_file = \"/var/\""),
                 "6:14: 'bdseq_file' must name a file"},
        BadPlant{"EdgeNodeIdWithWildcard",
                 BrokerWith("profile = \"sparkplug\"\nedge_node_id = \"a+\""),
                 "6:16: edge_node_id 'a+' holds '+', an MQTT wildcard"},
        BadPlant{"DeviceKeyNotAStation",
                 LineWith("devices = { \"1\" = \"x\" }"),
                 "8:13: 'devices' key '1' is not the station (two "
                 "hexadecimal digits) of a variable of line 'line1'"},
        BadPlant{"DeviceOfNoVariable", LineWith("devices = { \"02\" = \"x\" }"),
                 "8:13: 'devices' key '02' is not the station (two "
                 "hexadecimal digits) of a variable of line 'line1'"},
        BadPlant{"DeviceNameWithSlash",
                 LineWith("devices = { \"01\" = \"a/b\" }"),
                 "8:20: device name 'a/b' holds '/', the topic level "
                 "separator"},
        BadPlant{"DeviceNameTwice",
                 SecondLineOn("/dev/null-port2",
                              LineWith("devices = { \"01\" = \"line2-01\" }")),
                 "14:8: device name 'line2-01' of line 'line2' is taken by "
                 "line 'line1'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writable variables that every write to would fail on, at `writable`.
INSTANTIATE_TEST_SUITE_P(
    Writes, BadPlantTest,
    ::testing::Values(
        BadPlant{"Int32", WritableAt("0121:int32"),
                 "12:12: int32 variables cannot be writable: the driver "
                 "writes 8- and 16-bit parameters and their bits only"},
        BadPlant{"BitOf32BitParameter", WritableAt("012103"),
                 "12:12: address '012103' is a bit of a 32-bit parameter, "
                 "which the driver cannot write"},
        BadPlant{"StatusByte", WritableAt("01F5"),
                 "12:12: address '01F5' is the station's status (F5), which "
                 "the driver cannot write"},
        BadPlant{"WriteQueueZero",
                 Replace(kGood, "[[line.variable]]",
                         "write_queue = 0\n[[line.variable]]"),
                 "8:15: 'write_queue' must be from 1 to 10000, not 0"},
        BadPlant{"WriteQueueTooLong",
                 Replace(kGood, "[[line.variable]]",
                         "write_queue = 10001\n[[line.variable]]"),
                 "8:15: 'write_queue' must be from 1 to 10000, not 10001"},
        BadPlant{"WriteQueueNotInteger",
                 Replace(kGood, "[[line.variable]]",
                         "write_queue = 1.5\n[[line.variable]]"),
                 "8:15: 'write_queue' must be an integer"}),
    [](const auto& info) { return std::string(info.param.name); });

// kGood with an [http] table of `keys` (TOML) on line 5, its keys from
// line 6.
std::string HttpWith(const std::string& keys) {
  return Replace(kGood, "[[line]]", "[http]\n" + keys + "\n[[line]]");
}

// The web server's table: where it listens, and who may reach it.
INSTANTIATE_TEST_SUITE_P(
    Http, BadPlantTest,
    ::testing::Values(
        BadPlant{"UnknownKey",
                 HttpWith("listen = \"127.0.0.1:8080\"\nport = 1"),
                 "7:1: unknown key 'port' in [http]"},
        BadPlant{"NoListen", HttpWith("writes = true"),
                 "5:1: [http] needs 'listen'"},
        BadPlant{"NoPort", HttpWith("listen = \"127.0.0.1\""),
                 "6:10: 'listen' must be \"address:port\" (\"[::1]:port\" "
                 "for IPv6)"},
        BadPlant{"NoHost", HttpWith("listen = \":80\""),
                 "6:10: 'listen' must be \"address:port\" (\"[::1]:port\" "
                 "for IPv6)"},
        BadPlant{"Ipv6WithoutBrackets", HttpWith("listen = \"::1:80\""),
                 "6:10: 'listen' must be \"address:port\" (\"[::1]:port\" "
                 "for IPv6)"},
        BadPlant{"EmptyBrackets", HttpWith("listen = \"[]:80\""),
                 "6:10: 'listen' must be \"address:port\" (\"[::1]:port\" "
                 "for IPv6)"},
        // Debian's web server library has no IPv6: the check says so, not
        // only the start.
        BadPlant{"Ipv6WhereTheServerHasNone",
                 HttpWith("listen = \"[::1]:8080\""),
                 " web server: cannot listen on [::1]:8080 (the web server "
                 "library here has no IPv6; listen on 127.0.0.1)"},
        BadPlant{"PortZero", HttpWith("listen = \"127.0.0.1:0\""),
                 "6:10: the port of 'listen' must be from 1 to 65535, not "
                 "'0'"},
        BadPlant{"PortTooHigh", HttpWith("listen = \"127.0.0.1:99999\""),
                 "6:10: the port of 'listen' must be from 1 to 65535, not "
                 "'99999'"},
        BadPlant{"PortSigned", HttpWith("listen = \"127.0.0.1:+80\""),
                 "6:10: the port of 'listen' must be from 1 to 65535, not "
                 "'+80'"},
        BadPlant{"WritesNotBoolean",
                 HttpWith("listen = \"[::1]:80\"\nwrites = \"yes\""),
                 "7:10: 'writes' must be true or false"},
        BadPlant{"AnyAddressWithoutToken",
                 HttpWith("listen = \"0.0.0.0:8080\""),
                 "6:10: listening on '0.0.0.0', not loopback, needs "
                 "'token_file' (or a TLS proxy in front, listening on "
                 "loopback)"},
        BadPlant{"OtherAddressWithoutToken",
                 HttpWith("listen = \"192.0.2.7:8080\""),
                 "6:10: listening on '192.0.2.7', not loopback, needs "
                 "'token_file' (or a TLS proxy in front, listening on "
                 "loopback)"},
        BadPlant{"TokenFileMissing",
                 HttpWith("listen = \"0.0.0.0:8080\"\ntoken_file = "
                          "\"/nonexistent/token\""),
                 "7:14: cannot read token_file /nonexistent/token"},
        BadPlant{"HostsNotAList",
                 HttpWith("listen = \"127.0.0.1:80\"\n"
                          "hosts = \"hall-3.plant\""),
                 "7:9: 'hosts' must be a list of host names"},
        BadPlant{"HostWithPort",
                 HttpWith("listen = \"127.0.0.1:80\"\n"
                          "hosts = [\"hall-3.plant:80\"]"),
                 "7:10: a host in 'hosts' is a name or address without port "
                 "(\"[::1]\" for IPv6), not 'hall-3.plant:80'"},
        BadPlant{"HostEmpty",
                 HttpWith("listen = \"127.0.0.1:80\"\nhosts = [\"\"]"),
                 "7:10: a host in 'hosts' is a name or address without port "
                 "(\"[::1]\" for IPv6), not ''"},
        BadPlant{"ConnectionsTooFew",
                 HttpWith("listen = \"127.0.0.1:80\"\nconnections = 8"),
                 "7:15: 'connections' must be from 16 to 4096, not 8"},
        BadPlant{"HttpNotATable", "http = 1\n" + kGood,
                 "1:8: 'http' must be a table"}),
    [](const auto& info) { return std::string(info.param.name); });

// A good [http] table and what ParsePlant must keep from it: the host without IPv6 brackets, the
// port as a number, and the writes flag.
struct HttpCase {
  const char* name;
  std::string keys;
  std::string host;
  int port;
  bool writes;
};

void PrintTo(const HttpCase& c, std::ostream* out) { *out << c.name; }

class HttpReadTest : public ::testing::TestWithParam<HttpCase> {};

// Calls ParsePlant directly, without the program. The file name passed is only used to prefix
// error messages. Without token_file the token stays empty.
TEST_P(HttpReadTest, KeepsAddressPortAndWrites) {
  const auto read = ParsePlant(HttpWith(GetParam().keys), "plant.toml");
  ASSERT_TRUE(read.plant) << read.error;
  ASSERT_TRUE(read.plant->http);
  EXPECT_EQ(read.plant->http->host, GetParam().host);
  EXPECT_EQ(read.plant->http->port, GetParam().port);
  EXPECT_EQ(read.plant->http->writes, GetParam().writes);
  EXPECT_EQ(read.plant->http->token, "");
}

// Any 127.x.y.z counts as loopback, so none of these need a token. Ports 1 and 65535 are the
// bounds. A missing `writes` reads as false.
INSTANTIATE_TEST_SUITE_P(
    Http, HttpReadTest,
    ::testing::Values(HttpCase{"Loopback", "listen = \"127.0.0.1:8080\"",
                               "127.0.0.1", 8080, false},
                      HttpCase{"OtherLoopback", "listen = \"127.1.2.3:1\"",
                               "127.1.2.3", 1, false},
                      HttpCase{"Ipv6Loopback",
                               "listen = \"[::1]:65535\"\nwrites = true", "::1",
                               65535, true},
                      HttpCase{"Localhost",
                               "listen = \"localhost:8080\"\nwrites = false",
                               "localhost", 8080, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an [http] table the plant holds no web server settings at all, not a default one.
TEST(PlantReader, NoHttpTableNoWebServer) {
  const auto read = ParsePlant(kGood, "plant.toml");
  ASSERT_TRUE(read.plant) << read.error;
  EXPECT_FALSE(read.plant->http);
}

// Only the token file's first line is kept: 17 bytes, with the newline and "ignored" dropped.
// Unlike 'listen', 'hosts' keeps the brackets of an IPv6 entry as written.
TEST(PlantReader, AnyAddressWithATokenFile) {
  TempDir dir;
  const std::string token = dir.Write("token", "s3cret-0123456789\nignored\n");
  const auto read =
      ParsePlant(HttpWith("listen = \"0.0.0.0:8080\"\ntoken_file = \"" + token +
                          "\"\nhosts = [\"hall-3.plant\", \"[fd00::7]\"]\n"
                          "connections = 64"),
                 "plant.toml");
  ASSERT_TRUE(read.plant) << read.error;
  EXPECT_EQ(read.plant->http->host, "0.0.0.0");
  EXPECT_EQ(read.plant->http->token, "s3cret-0123456789");
  EXPECT_EQ(read.plant->http->hosts,
            (std::vector<std::string>{"hall-3.plant", "[fd00::7]"}));
  EXPECT_EQ(read.plant->http->connections, 64);
}

// A token that could be guessed is no guard.
TEST(PlantReader, ShortTokenRefused) {
  TempDir dir;
  const std::string token = dir.Write("token", "s3cret-01234567\n");
  const auto read = ParsePlant(
      HttpWith("listen = \"0.0.0.0:8080\"\ntoken_file = \"" + token + "\""),
      "plant.toml");
  ASSERT_FALSE(read.plant);
  EXPECT_EQ(read.error, "plant.toml:7:14: the token in " + token +
                            " must be at least 16 bytes long");
}

// A plant the check must accept. Only its name and text are needed.
struct GoodPlant {
  const char* name;
  std::string text;
};

void PrintTo(const GoodPlant& c, std::ostream* out) { *out << c.name; }

class GoodPlantTest : public ::testing::TestWithParam<GoodPlant> {};

// Success means exit status 0 and an empty stderr; stdout is not checked here.
TEST_P(GoodPlantTest, PassesTheCheck) {
  TempDir dir;
  const std::string file = dir.Write("plant.toml", GetParam().text);
  const auto done = RunProgram(GATEWAY_PROGRAM,
                               {"--check", file, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
}

// Names near the reserved ones, and writes the driver can do.
INSTANTIATE_TEST_SUITE_P(
    Gateway, GoodPlantTest,
    ::testing::Values(
        GoodPlant{"AllowedCharacters", VariableNamed("\"Tank-2.level_A9\"")},
        GoodPlant{"LongestName",
                  VariableNamed("\"" + std::string(64, 'v') + "\"")},
        GoodPlant{"OtherCase", VariableNamed("\"Status\"")},
        GoodPlant{"LongerWords", VariableNamed("\"setpoint\"")},
        GoodPlant{"LineSet", LineNamed("\"set\"")},
        GoodPlant{"LineResult", LineNamed("\"result\"")},
        GoodPlant{"GatewayStatus", Replace(kGood, "\"hall\"", "\"status\"")},
        GoodPlant{"NonAsciiUnit", kGood + "unit = \"\u00b0C\"\n"},
        GoodPlant{"OtherDevice", SecondLineOn("/dev/null-port2")},
        GoodPlant{"WritableUint16", WritableAt("0110")},
        GoodPlant{"WritableInt16", WritableAt("0110:int16")},
        GoodPlant{"WritableBitOf16BitParameter", WritableAt("011003")},
        GoodPlant{"WritableEightBitParameter", WritableAt("010D")},
        GoodPlant{"ReadOnlyInt32", Replace(kGood, "01F0", "0121:int32")},
        GoodPlant{"Sparkplug",
                  BrokerWith("profile = \"sparkplug\"\ngroup_id = \"site\"\n"
                             "edge_node_id = \"hall-3\"\n"
                             "primary_host_id = \"scada\"")},
        GoodPlant{"SparkplugDeviceNames",
                  LineWith("devices = { \"01\" = \"oven.1\" }")},
        GoodPlant{"JsonProfile", BrokerWith("profile = \"json\"")},
        GoodPlant{"ModbusOffLoopbackWithAllow",
                  kGood + "register = 65535\n[modbus]\nlisten = "
                          "\"[::]:1502\"\nallow = [\"192.168.10.0/24\", "
                          "\"10.0.0.7\"]\nidle_s = 1\n"},
        GoodPlant{"WriteQueueBounds",
                  Replace(kGood, "[[line.variable]]",
                          "write_queue = 1\n[[line.variable]]") +
                      "[[line]]\nname = \"line2\"\nport = \"/dev/p2\"\n"
                      "write_queue = 10000\n[[line.variable]]\nname = "
                      "\"a\"\naddress = \"01F1\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// kGood served at register 0, a 32-bit variable "b" at `second` (line 16,
// column 12), then [modbus] with `keys` from line 18.
std::string ModbusPlant(const std::string& keys,
                        const std::string& second = "1") {
  return kGood + "register = 0\n[[line.variable]]\nname = \"b\"\n" +
         "address = \"0121:int32\"\nregister = " + second + "\n[modbus]\n" +
         keys;
}

// What a SCADA would be told wrong, or a door opened to anyone.
INSTANTIATE_TEST_SUITE_P(
    Modbus, BadPlantTest,
    ::testing::Values(
        BadPlant{"SameRegister", ModbusPlant("", "0"),
                 "16:12: register 0 of line1/b overlaps register 0 of "
                 "line1/temperature"},
        BadPlant{"SecondWordOverlaps",
                 Replace(ModbusPlant(""), "register = 0", "register = 2"),
                 "12:12: register 2 of line1/temperature overlaps register 1 "
                 "to 2 of line1/b"},
        BadPlant{"PastTheLastRegister", ModbusPlant("", "65535"),
                 "16:12: 'register' must be from 0 to 65534, not 65535"},
        BadPlant{"RegisterWithoutTable", kGood + "register = 0\n",
                 "12:12: 'register' needs a [modbus] table"},
        BadPlant{"OffLoopbackWithoutAllow",
                 ModbusPlant("listen = \"0.0.0.0:1502\"\n"),
                 "18:10: listening on '0.0.0.0', not loopback, needs "
                 "'allow', the client networks allowed (Modbus TCP has no "
                 "authentication)"},
        BadPlant{"BadNetwork", ModbusPlant("allow = [\"192.168.10.0/33\"]\n"),
                 "18:10: a network in 'allow' is an address with an optional "
                 "prefix length (\"192.168.10.0/24\", \"fd00::/8\"), not "
                 "'192.168.10.0/33'"},
        BadPlant{"BadListen", ModbusPlant("listen = \"1502\"\n"),
                 "18:10: 'listen' must be \"address:port\" (\"[::1]:port\" "
                 "for IPv6)"},
        BadPlant{"UnitId", ModbusPlant("unit_id = 256\n"),
                 "18:11: 'unit_id' must be from 0 to 255, not 256"},
        BadPlant{"NoConnections", ModbusPlant("max_connections = 0\n"),
                 "18:19: 'max_connections' must be from 1 to 1024, not 0"},
        BadPlant{"UnknownKey", ModbusPlant("port = 502\n"),
                 "18:1: unknown key 'port' in [modbus]"}),
    [](const auto& info) { return std::string(info.param.name); });

// --check prints the map as a table to type into a SCADA.
TEST(PlantCheck, PrintsTheModbusMap) {
  TempDir dir;
  const std::string file = dir.Write(
      "plant.toml",
      ModbusPlant("listen = \"0.0.0.0:1502\"\nallow = [\"10.1.0.0/16\", "
                  "\"fd00::/8\"]\nunit_id = 7\n") +
          "[[line.variable]]\nname = \"target\"\naddress = \"0100\"\n"
          "writable = true\nunit = \"degC\"\nscale = 0.5\nregister = 40000\n");
  const auto done = RunProgram(GATEWAY_PROGRAM,
                               {"--check", file, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(
      done.out.find(
          "modbus: listen 0.0.0.0:1502, unit id 7, at most 16 connections, "
          "idle 60 s, clients from 'allow' only\n"
          "  register  count  type    access      scale    offset   unit      "
          "variable\n"
          "  0         1      int16   read        0.1      0        -         "
          "line1/temperature (01F0)\n"
          "  1         2      int32   read        1        0        -         "
          "line1/b (0121)\n"
          "  40000     1      uint16  read/write  0.5      0        degC      "
          "line1/target (0100)\n"),
      std::string::npos)
      << done.out;
}

// The link is relative ("ttyX" inside dir), and the check resolves it before comparing. The
// refusal shows the canonical path of the device it points to. A second line on a different file
// passes, which shows the refusal comes from the shared device and not from the second line
// itself.
TEST(PlantCheck, TwoLinesOnOneDeviceThroughALink) {
  TempDir dir;
  const std::string device = dir.Write("ttyX", "");
  const std::string other = dir.Write("ttyY", "");
  const std::string link = dir.path() + "/by-id";
  std::filesystem::create_symlink("ttyX", link);
  const std::string first = Replace(kGood, "/dev/null-port", device);

  const std::string refused =
      dir.Write("refused.toml", SecondLineOn(link, first));
  auto done = RunProgram(GATEWAY_PROGRAM,
                         {"--check", refused, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, refused + ":14:8: port '" + link +
                          "' is the device of line 'line1' (" +
                          std::filesystem::canonical(device).string() + ")\n");

  const std::string accepted =
      dir.Write("accepted.toml", SecondLineOn(other, first));
  done = RunProgram(GATEWAY_PROGRAM,
                    {"--check", accepted, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 0) << done.err;
}

// Files that never end must not take all memory.
TEST(PlantCheck, RefusesOversizedFiles) {
  TempDir dir;
  const std::string big = dir.Write("big.toml", "");
  std::filesystem::resize_file(big, (4u << 20) + 1);
  auto done =
      RunProgram(GATEWAY_PROGRAM, {"--check", big, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, big + ": the plant file is larger than 4 MiB\n");

  const std::string secret = dir.Write("secret", std::string(65536, 's'));
  const std::string plant =
      dir.Write("plant.toml", Replace(kGood, "host = \"127.0.0.1\"",
                                      "host = \"127.0.0.1\"\nusername = \"u\"\n"
                                      "password_file = \"" +
                                          secret + "\""));
  done = RunProgram(GATEWAY_PROGRAM,
                    {"--check", plant, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, plant + ":6:17: the first line of password_file " +
                          secret + " is longer than 65535 bytes\n");
}

// A secret or a certificate in a FIFO held the start, and a reload, until
// someone wrote to it; with a writer it was taken.
TEST(PlantCheck, NamedFilesMustBeRegularFiles) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  const auto password = [](const std::string& path) {
    return BrokerWith("username = \"u\"\npassword_file = \"" + path + "\"");
  };
  struct Case {
    const char* name;
    std::string text;
    bool writer;
    std::string expected;  // after "<file>:"
  };
  const Case cases[] = {
      {"PasswordInAFifoNobodyWrites", password(fifo), false,
       "6:17: password_file " + fifo + " is not a regular file"},
      {"PasswordInAFifoWithAWriter", password(fifo), true,
       "6:17: password_file " + fifo + " is not a regular file"},
      {"PasswordFileAFolder", password(folder), false,
       "6:17: password_file " + folder + " is not a regular file"},
      {"TokenInAFifo",
       HttpWith("listen = \"0.0.0.0:8080\"\ntoken_file = \"" + fifo + "\""),
       true, "7:14: token_file " + fifo + " is not a regular file"},
      {"CertificateAuthorityInAFifo", BrokerWith("ca_file = \"" + fifo + "\""),
       true, "5:11: " + fifo + " is not a regular file"},
  };
  // The cases share one FIFO and one plant.toml, which is rewritten for each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening with O_RDWR gives the FIFO a reader and a writer at once, so open does not wait.
    // O_NONBLOCK keeps the write from blocking. The 7 bytes written leave data in the FIFO before
    // the program runs.
    const int writer =
        c.writer ? open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.writer) {
      ASSERT_GE(writer, 0);
      ASSERT_EQ(write(writer, "s3cret\n", 7), 7);
    }
    const std::string file = dir.Write("plant.toml", c.text);
    const auto done = RunProgram(GATEWAY_PROGRAM,
                                 {"--check", file, "--driver", KAVIROS_DRIVER});
    // The writer stays open during the run, so the FIFO has data and a writer the whole time.
    if (writer >= 0) close(writer);
    EXPECT_EQ(done.status, 2);
    EXPECT_EQ(done.err, file + ":" + c.expected + "\n");
  }
}

// Without write_queue a line keeps 64 pending writes. A value within 1 to 10000, such as 250, is
// kept as written.
TEST(PlantReader, KeepsTheWriteQueueBound) {
  auto read = ParsePlant(kGood, "plant.toml");
  ASSERT_TRUE(read.plant) << read.error;
  EXPECT_EQ(read.plant->lines.at(0).writeQueue, 64);
  read = ParsePlant(Replace(kGood, "[[line.variable]]",
                            "write_queue = 250\n[[line.variable]]"),
                    "plant.toml");
  ASSERT_TRUE(read.plant) << read.error;
  EXPECT_EQ(read.plant->lines.at(0).writeQueue, 250);
}

// A name checked on its own at one topic level. `error` is the expected message without the
// "<level> name '<name>' " prefix the reader adds, and empty means the name is valid.
struct NameCase {
  const char* name;
  std::string text;
  TopicLevel level;
  std::string error;  // empty: a good name
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class TopicNameTest : public ::testing::TestWithParam<NameCase> {};

// TopicNameError returns the text of the problem, or an empty string for a good name.
TEST_P(TopicNameTest, SaysWhatIsWrong) {
  EXPECT_EQ(TopicNameError(GetParam().text, GetParam().level),
            GetParam().error);
}

// The common tail of every message about a disallowed character.
const std::string kOnlyAscii =
    ": only ASCII letters, digits, '-', '_' and '.' may be used";

// Reserved names depend on the level (status is refused for lines and variables, with different
// reasons). The length limit, 64, is the same at every level. '$' gets no rule of its own and is
// refused as a character outside the allowed set. The NUL case passes length 3, because a plain
// literal would stop at the \0. Characters outside the allowed set are quoted whole, both the
// two-byte and the four-byte ones. Byte sequences that are not UTF-8 get their own message, not
// the character one.
INSTANTIATE_TEST_SUITE_P(
    Gateway, TopicNameTest,
    ::testing::Values(
        NameCase{"Plain", "temperature", TopicLevel::kVariable, ""},
        NameCase{"AllAllowed", "Az09-_.", TopicLevel::kLine, ""},
        NameCase{"Longest", std::string(64, 'x'), TopicLevel::kGateway, ""},
        NameCase{"TooLong", std::string(65, 'x'), TopicLevel::kGateway,
                 "is longer than 64 characters"},
        NameCase{"Empty", "", TopicLevel::kPrefix, "is empty"},
        NameCase{"StatusOfLine", "status", TopicLevel::kLine,
                 "is reserved: it would clash with the gateway's status "
                 "topic"},
        NameCase{"StatusOfVariable", "status", TopicLevel::kVariable,
                 "is reserved: it would clash with the line's status topic"},
        NameCase{"SetOfVariable", "set", TopicLevel::kVariable,
                 "is reserved: topics ending in /set and /set/result carry "
                 "write requests and their results"},
        NameCase{"ResultOfVariable", "result", TopicLevel::kVariable,
                 "is reserved: topics ending in /set and /set/result carry "
                 "write requests and their results"},
        NameCase{"SetOfLine", "set", TopicLevel::kLine, ""},
        NameCase{"StatusOfGateway", "status", TopicLevel::kGateway, ""},
        NameCase{"StatusInPrefix", "status", TopicLevel::kPrefix, ""},
        NameCase{"Plus", "+", TopicLevel::kLine, "holds '+', an MQTT wildcard"},
        NameCase{"Hash", "a#", TopicLevel::kPrefix,
                 "holds '#', an MQTT wildcard"},
        NameCase{"Slash", "a/b", TopicLevel::kVariable,
                 "holds '/', the topic level separator"},
        NameCase{"Dollar", "$SYS", TopicLevel::kPrefix,
                 "holds '$'" + kOnlyAscii},
        NameCase{"Nul", std::string("a\0b", 3), TopicLevel::kLine,
                 "holds a control character"},
        NameCase{"Delete", "a\x7f", TopicLevel::kLine,
                 "holds a control character"},
        NameCase{"C1Control", "a\xc2\x9f", TopicLevel::kLine,
                 "holds a control character"},
        NameCase{"Umlaut", "\xc3\xb6l", TopicLevel::kVariable,
                 "holds '\xc3\xb6'" + kOnlyAscii},
        NameCase{"FourByteCharacter", "a\xf0\x9f\x94\xa5", TopicLevel::kLine,
                 "holds '\xf0\x9f\x94\xa5'" + kOnlyAscii},
        NameCase{"StrayContinuation", "a\x80", TopicLevel::kLine,
                 "is not valid UTF-8"},
        NameCase{"CutSequence", "a\xe2\x82", TopicLevel::kLine,
                 "is not valid UTF-8"},
        NameCase{"Overlong", "\xc1\xbf", TopicLevel::kLine,
                 "is not valid UTF-8"},
        NameCase{"Surrogate", "\xed\xa0\x80", TopicLevel::kLine,
                 "is not valid UTF-8"},
        NameCase{"PastUnicode", "\xf4\x90\x80\x80", TopicLevel::kLine,
                 "is not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Printable, EscapesWhatWouldBreakALine) {
  EXPECT_EQ(Printable("plain text, \xc2\xb0"
                      "C"),
            "plain text, \xc2\xb0"
            "C");
  EXPECT_EQ(Printable(std::string("a\nb\rc\td\0e\x1b"
                                  "f\x7f",
                                  12)),
            "a\\nb\\rc\\td\\x00e\\x1bf\\x7f");
  EXPECT_EQ(Printable("\xc2\x85|\xff|\xe2\x82|\xed\xa0\x80"),
            "\\u0085|\\xff|\\xe2\\x82|\\xed\\xa0\\x80");
  // IsPrintable takes a whole multibyte character followed by ASCII, but refuses a tab and a
  // truncated lead byte.
  EXPECT_TRUE(IsPrintable("\xe2\x82\xac 5"));
  EXPECT_FALSE(IsPrintable("tab\there"));
  EXPECT_FALSE(IsPrintable("\xc3"));
}

// A Sparkplug plant's extra [broker] keys, the environment given to the program, and the bdSeq
// line expected in its description.
struct EdgeNodeCheck {
  const char* name;
  std::string keys;                      // in [broker]
  std::vector<std::string> environment;  // "NAME=value"
  std::string bdSeq;                     // the line that says where it is
};

void PrintTo(const EdgeNodeCheck& c, std::ostream* out) { *out << c.name; }

class EdgeNodeCheckTest : public ::testing::TestWithParam<EdgeNodeCheck> {};

// A Sparkplug plant is described in Sparkplug's terms: no topics of the
// JSON profile, no QoS, but the ids, each device's metrics with their
// datatypes and aliases, the primary host and where bdSeq is kept.
TEST_P(EdgeNodeCheckTest, DescribesTheEdgeNode) {
  TempDir dir;
  const std::string file =
      dir.Write("plant.toml",
                BrokerWith("profile = \"sparkplug\"\ngroup_id = \"site\"\n" +
                           GetParam().keys) +
                    "[[line.variable]]\nname = \"alarm\"\naddress = \"0109\"\n"
                    "[[line.variable]]\nname = \"flag\"\naddress = \"021003\"\n"
                    "writable = true\n");
  const auto done =
      RunProgram(GATEWAY_PROGRAM, {"--check", file, "--driver", KAVIROS_DRIVER},
                 GetParam().environment);
  ASSERT_EQ(done.status, 0) << done.err;
  for (const std::string& line :
       {std::string("gateway hall: broker 127.0.0.1:1883, Sparkplug B\n"),
        std::string("sparkplug: group site, edge node hall,"),
        std::string("\n") + GetParam().bdSeq + "\n",
        std::string("device line1-01: line line1, station 01\n"
                    "  temperature  Double  alias 1\n"
                    "  alarm  Int64  alias 2\n"
                    "device line1-02: line line1, station 02\n"
                    "  flag  Boolean  alias 3  writable (DCMD)\n")}) {
    EXPECT_NE(done.out.find(line), std::string::npos) << line << done.out;
  }
  EXPECT_EQ(done.out.find("QoS"), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find("topics"), std::string::npos) << done.out;
}

// The bdSeq location is chosen in this order: bdseq_file wins over $STATE_DIRECTORY, which gives
// <dir>/bdseq-<gateway name>. With neither, bdSeq lives in memory only.
INSTANTIATE_TEST_SUITE_P(
    Sparkplug, EdgeNodeCheckTest,
    ::testing::Values(
        EdgeNodeCheck{"InMemory",
                      "primary_host_id = \"scada\"",
                      {},
                      "  bdSeq in memory only (no bdseq_file, no "
                      "$STATE_DIRECTORY): a restart counts from 0 again"},
        EdgeNodeCheck{"StateDirectory",
                      "",
                      {"STATE_DIRECTORY=/var/lib/kaviros/hall"},
                      "  bdSeq kept in /var/lib/kaviros/hall/bdseq-hall"},
        EdgeNodeCheck{"PlantFile",
                      "bdseq_file = \"/srv/bdseq\"",
                      {"STATE_DIRECTORY=/var/lib/kaviros/hall"},
                      "  bdSeq kept in /srv/bdseq"}),
    [](const auto& info) { return std::string(info.param.name); });

// EXAMPLE_PLANT names the example file. Its temperature is a cycle value, so the check reports it
// as read in the F0-F3 block rather than on its own.
TEST(PlantCheck, TheExampleFilePasses) {
  const auto done = RunProgram(
      GATEWAY_PROGRAM, {"--check", EXAMPLE_PLANT, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("temperature  01F0:int16  every 1000 ms  (block "
                          "read of F0-F3)"),
            std::string::npos)
      << done.out;
}

TEST(PlantCheck, TheModbusExamplePasses) {
  const auto done =
      RunProgram(GATEWAY_PROGRAM,
                 {"--check", EXAMPLE_MODBUS_PLANT, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("  20        2      int32   read        1        0 "
                          "       -         line1/hours (0121)\n"),
            std::string::npos)
      << done.out;
}

// [store]: its keys and bounds, and what --check says of it: the
// settings, and a folder that cannot take the journal refused.
TEST(PlantReader, StoreSection) {
  const auto none = ParsePlant(kGood, "plant.toml");
  ASSERT_TRUE(none.plant) << none.error;
  EXPECT_FALSE(none.plant->store);
  const auto defaults = ParsePlant(kGood + "[store]\n", "plant.toml");
  ASSERT_TRUE(defaults.plant) << defaults.error;
  ASSERT_TRUE(defaults.plant->store);
  EXPECT_EQ(*defaults.plant->store, StoreConfig{});
  EXPECT_EQ(defaults.plant->store->maxMb, 256);
  EXPECT_EQ(defaults.plant->store->maxAgeH, 168);
  EXPECT_EQ(defaults.plant->store->replayPerS, 200);
  struct Case {
    std::string store;
    std::string error;  // empty: taken
  };
  // The first case sets every key to its lowest accepted value and must be taken whole. In the
  // others, zero, negative, empty and unknown keys are each refused, and only part of the message
  // is checked.
  for (const Case& c : std::vector<Case>{
           {"path = \"/srv/j\"\nmax_mb = 1\nmax_age_h = 1\nreplay_per_s = 1",
            ""},
           {"max_mb = 0", "'max_mb'"},
           {"max_age_h = -1", "'max_age_h'"},
           {"replay_per_s = 0", "'replay_per_s'"},
           {"path = \"\"", "'path' must name a folder"},
           {"size = 3", "size"},
       }) {
    SCOPED_TRACE(c.store);
    const auto read = ParsePlant(kGood + "[store]\n" + c.store + "\n", "p");
    if (c.error.empty()) {
      ASSERT_TRUE(read.plant) << read.error;
      EXPECT_EQ(read.plant->store->path, "/srv/j");
      EXPECT_EQ(read.plant->store->maxMb, 1);
    } else {
      EXPECT_FALSE(read.plant);
      EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    }
  }
}

// The journal file is named journal-<gateway name>.sqlite inside `path`. The summary shows the
// store defaults. A folder that does not exist is refused with exit status 2.
TEST(PlantCheck, StoreSettingsAndAFolderThatCannotBeWritten) {
  TempDir dir;
  const std::string good = dir.Write(
      "good.toml", kGood + "[store]\npath = \"" + dir.path() + "\"\n");
  auto done = RunProgram(GATEWAY_PROGRAM,
                         {"--check", good, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("store: journal " + dir.path() +
                          "/journal-hall.sqlite, at most 256 MB and 168 h, "
                          "replayed at 200 values/s"),
            std::string::npos)
      << done.out;
  const std::string bad = dir.Write(
      "bad.toml", kGood + "[store]\npath = \"" + dir.path() + "/nowhere\"\n");
  done =
      RunProgram(GATEWAY_PROGRAM, {"--check", bad, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 2);
  EXPECT_NE(done.err.find(dir.path() + "/nowhere cannot be written"),
            std::string::npos)
      << done.err;
}

}  // namespace
}  // namespace gateway::test

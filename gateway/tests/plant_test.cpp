// The plant file as users get it wrong, through melbax-gateway --check;
// and the payload rules that do not need a broker.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "payload.h"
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

struct BadPlant {
  const char* name;
  std::string text;
  const char* expected;  // after "<file>:"
};

void PrintTo(const BadPlant& c, std::ostream* out) { *out << c.name; }

class BadPlantTest : public ::testing::TestWithParam<BadPlant> {};

TEST_P(BadPlantTest, NamesFileLineAndColumnAndExitsTwo) {
  TempDir dir;
  const std::string file = dir.Write("plant.toml", GetParam().text);
  const auto done = RunProgram(GATEWAY_PROGRAM,
                               {"--check", file, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, file + ":" + GetParam().expected + "\n");
  EXPECT_EQ(done.out, "");
}

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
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
                 "10:11: unknown type 'float' (types: uint16, int16, int32, "
                 "bit)"},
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

TEST(PlantCheck, TheExampleFilePasses) {
  const auto done = RunProgram(
      GATEWAY_PROGRAM, {"--check", EXAMPLE_PLANT, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("temperature  01F0:int16  every 1000 ms  (block "
                          "read of F0-F3)"),
            std::string::npos)
      << done.out;
}

}  // namespace
}  // namespace gateway::test

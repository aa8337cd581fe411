// The tool's cases of Windows alone (the shared ones are in
// tests/e2e/tool_test.cpp): melbax.exe with kaviros.dll and MELBAX.dll
// beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_sim.h"

namespace kaviros::wine {
namespace {

using e2e::Finished;
using e2e::Lines;
using e2e::ProgramDirectory;
using e2e::RunTool;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only the Windows tool finds the driver beside itself, unnamed.
TEST(Tool, Info) {
  const Finished run = RunTool({"info"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_THAT(lines.size(), ::testing::Gt(4u));
  EXPECT_THAT(lines[0], AllOf(StartsWith("driver:"), EndsWith("kaviros.dll"),
                              HasSubstr(ProgramDirectory())));
  EXPECT_EQ(lines[2],
            "default line:  9600 baud, 8 data bits, even parity, "
            "1 stop bit");
  EXPECT_EQ(lines[3], "instance size: 648 bytes");
  EXPECT_THAT(run.out, HasSubstr("K A V I R O S"));
  EXPECT_EQ(run.err, "");
}

// The null device is Windows's alone.
TEST(Tool, NullDeviceOpensButNothingAnswers) {
  const Finished run =
      RunTool({"--port", "NUL", "--timeout", "100", "read", "0110"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(Lines(run.out), ElementsAre("0110     uint16  failed: result 2"));
  EXPECT_THAT(run.err, HasSubstr("KAVIR> Read() error reading reply, retry 5"));
}

}  // namespace
}  // namespace kaviros::wine

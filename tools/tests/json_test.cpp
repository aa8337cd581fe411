// melbax --json, read back as JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tool.h"

namespace melbax::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::json;

struct JsonRun {
  int status;
  std::vector<Json> lines;  // each stdout line parsed on its own
  std::string err;
};

// --driver and --json go in front so a test names only its command; the run gets no terminal, no
// stop flag and an empty sleep.
JsonRun MelbaxJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"--driver", MELBAX_FAKE_DRIVER, "--json"});
  std::ostringstream out, err;
  ToolIo io{out, err, false, 80, nullptr, {}};
  JsonRun run{RunTool(args, io), {}, err.str()};
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    // Each stdout line must be one JSON value on its own.
    run.lines.push_back(Json::parse(line));  // throws, failing the test
  }
  return run;
}

std::vector<std::string> Texts(const Json& messages) {
  return messages.get<std::vector<std::string>>();
}

// UTC time with milliseconds, e.g. 2024-01-02T03:04:05.678Z in form.
const char* const kUtcTime =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";

TEST(Json, ReadGivesOneObjectPerVariable) {
  const JsonRun run =
      MelbaxJson({"-p", "fake1", "read", "0110", "01EE", "01F0:block"});
  // Status 2 is the worst result met, from 01EE, which the fake driver does not answer.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");  // the driver's messages are in the objects
  ASSERT_EQ(run.lines.size(), 3u);

  const Json& good = run.lines[0];
  EXPECT_THAT(good["time"].get<std::string>(), MatchesRegex(kUtcTime));
  EXPECT_EQ(good["address"], "0110");
  EXPECT_EQ(good["type"], "uint16");
  EXPECT_EQ(good["raw"], 0x1234);
  EXPECT_EQ(good["value"], 0x1234);
  EXPECT_EQ(good["result"], 0);
  EXPECT_EQ(good["cause"], "ok");

  const Json& failed = run.lines[1];
  EXPECT_EQ(failed["address"], "01EE");
  EXPECT_TRUE(failed["raw"].is_null());
  EXPECT_TRUE(failed["value"].is_null());
  EXPECT_EQ(failed["result"], 2);
  EXPECT_EQ(failed["cause"], "not-answered");
  const auto texts = Texts(failed["messages"]);
  ASSERT_FALSE(texts.empty());
  // The messages of the failed read travel in its object, the last one from the final retry.
  EXPECT_EQ(texts.back(), "FAKE> SingleRead() error reading reply, retry 5");

  const Json& block = run.lines[2];
  EXPECT_EQ(block["type"], "block");
  EXPECT_EQ(block["raw"], Json({0x1234, 0x5678, 0xFF9C, 0x4321}));
  // raw keeps the block's words unsigned, while value shows the third word 0xFF9C as -100.
  EXPECT_EQ(block["value"], Json({0x1234, 0x5678, -100, 0x4321}));
}

TEST(Json, WriteShowsTheValueSignedAndRaw) {
  JsonRun run = MelbaxJson({"-p", "fake1", "write", "0110:int16", "-5"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["value"], -5);
  // -5 written as int16 is raw 0xFFFB.
  EXPECT_EQ(run.lines[0]["raw"], 0xFFFB);
  EXPECT_EQ(run.lines[0]["written"], true);

  run = MelbaxJson({"-p", "fake1", "write", "0121:int32", "5"});
  // The fake driver refuses writes to 32-bit gates with result 1, which becomes the exit status.
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["written"], false);
  EXPECT_EQ(run.lines[0]["result"], 1);
  EXPECT_EQ(run.lines[0]["cause"], "refused");
  EXPECT_THAT(Texts(run.lines[0]["messages"]),
              ElementsAre(HasSubstr("Writing to 32-bit gates")));
}

TEST(Json, StatusResetAndInfo) {
  JsonRun run = MelbaxJson({"-p", "fake1", "status", "1a"});
  ASSERT_EQ(run.lines.size(), 1u);
  // The station argument is hexadecimal: "1a" is 0x1A.
  EXPECT_EQ(run.lines[0]["station"], 0x1A);
  EXPECT_EQ(run.lines[0]["status"], 0x88);
  EXPECT_EQ(run.lines[0]["result"], 0);

  run = MelbaxJson({"-p", "fake1", "reset", "ff"});
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["station"], 0xFF);
  EXPECT_EQ(run.lines[0]["result"], 0);

  // info needs no port.
  run = MelbaxJson({"info"});
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["driver"], MELBAX_FAKE_DRIVER);
  EXPECT_EQ(run.lines[0]["device"], "Fake controller");
  EXPECT_EQ(run.lines[0]["line"]["baud"], 4800);
  EXPECT_EQ(run.lines[0]["instanceSize"], 556);
}

TEST(Json, MonitorWritesOneLinePerPoll) {
  const JsonRun run = MelbaxJson({"-p", "fake1", "monitor", "0110", "01EE",
                                  "--count", "3", "--interval", "0"});
  EXPECT_EQ(run.status, 2);
  ASSERT_EQ(run.lines.size(), 3u);
  for (int poll = 1; poll <= 3; ++poll) {
    const Json& line = run.lines[poll - 1];
    EXPECT_EQ(line["poll"], poll);
    EXPECT_THAT(line["time"].get<std::string>(), MatchesRegex(kUtcTime));
    ASSERT_EQ(line["variables"].size(), 2u);
    EXPECT_EQ(line["variables"][0]["value"], 0x1234);
    // reads and failed count up over the polls, one per poll for each variable.
    EXPECT_EQ(line["variables"][0]["reads"], poll);
    EXPECT_EQ(line["variables"][1]["result"], 2);
    EXPECT_EQ(line["variables"][1]["failed"], poll);
  }
}

TEST(Json, VerboseStillPrintsTheMessages) {
  const JsonRun run = MelbaxJson({"-v", "-p", "fake1", "read", "0110"});
  ASSERT_EQ(run.lines.size(), 1u);
  // With -v the messages are also written to stderr, while stdout still holds one object.
  EXPECT_THAT(run.err, HasSubstr("FAKE> SingleRead() id=1"));
}

}  // namespace
}  // namespace melbax::tool

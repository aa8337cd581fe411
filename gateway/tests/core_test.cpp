// The core's rules without a door: a write is resolved once to its line and
// variable and judged at once, and a reload's replacement of the line set
// never loses a line that stays. Workers are not started: no port, no
// thread, their write desks only.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/line_table.h"
#include "json/request_json.h"
#include "line/line_worker.h"

namespace gateway {
namespace {

class Recorder : public LineSink {
 public:
  void Value(const LineConfig&, size_t, const Sample&, Quality) override {}
  void Health(const LineConfig&, const HealthReport&) override {}
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override {
    results.push_back(
        {line.name + "/" + line.variables[variable].name, result});
  }
  void Station(const LineConfig&, int, bool, bool) override {}
  std::vector<std::pair<std::string, SetResult>> results;
};

LineConfig Line(const std::string& name) {
  LineConfig line;
  line.name = name;
  line.port = "/dev/null";
  VariableConfig target;
  target.name = "target";
  target.address = *melbax::ParseAddress("0100").address;
  target.writable = true;
  target.min = 0;
  target.max = 100;
  VariableConfig alarm;
  alarm.name = "alarm";
  alarm.address = *melbax::ParseAddress("0109").address;
  line.variables = {target, alarm};
  return line;
}

class CoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<LineWorker> Worker(const std::string& name) {
    return std::make_shared<LineWorker>(Line(name), nullptr, sink_,
                                        LineOptions{}, ids_);
  }
  WriteVerdict Write(const std::string& line, const std::string& variable,
                     const std::string& payload) {
    return table_.Write(line, variable, ParseSetRequest(payload), false);
  }
  Recorder sink_;
  IdMemory ids_;
  LineTable table_;
};

TEST_F(CoreTest, AWriteIsResolvedOnceAndJudgedAtOnce) {
  table_.Replace({Worker("l1"), Worker("l2")});
  struct Case {
    std::string line;
    std::string variable;
    std::string payload;
    Verdict verdict;
  };
  for (const Case& c : std::vector<Case>{
           {"l1", "target", "50", Verdict::kQueued},
           {"l2", "target", R"({"value": 5, "id": "a"})", Verdict::kQueued},
           {"l2", "target", R"({"value": 5, "id": "a"})", Verdict::kPending},
           {"l1", "nothing", "50", Verdict::kUnknown},
           {"l3", "target", "50", Verdict::kUnknown},
           {"l1", "alarm", "1", Verdict::kNotWritable},
           {"l1", "target", "101", Verdict::kOutOfRange},
           {"l1", "target", "{}", Verdict::kUnreadable}}) {
    const WriteVerdict v = Write(c.line, c.variable, c.payload);
    EXPECT_EQ(v.verdict, c.verdict)
        << c.line << "/" << c.variable << " " << c.payload << ": "
        << VerdictName(v.verdict);
    if (!v.taken()) {
      ASSERT_TRUE(v.answer);
      EXPECT_FALSE(v.answer->ok);
      // A refusal never says it went well.
      EXPECT_EQ(v.answer->cause, melbax::Cause::kRefused);
      EXPECT_FALSE(v.answer->error.empty());
    }
  }
  // Refusals of a known variable reach every door through the sink; an
  // unknown one has no line to answer it, so the door that asked does.
  ASSERT_EQ(sink_.results.size(), 3u);
  EXPECT_EQ(sink_.results[0].first, "l1/alarm");
}

TEST_F(CoreTest, AReplacementKeepsTheLinesThatStayReachable) {
  const auto kept = Worker("l1");
  const auto left = Worker("l2");
  table_.Replace({kept, left});
  ASSERT_EQ(Write("l1", "target", "1").verdict, Verdict::kQueued);
  ASSERT_EQ(Write("l2", "target", "1").verdict, Verdict::kQueued);

  const auto successor = Worker("l2");
  const LineTable::Lines gone = table_.Replace({kept, successor});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], left);
  // The line that stayed kept its queue and takes more.
  EXPECT_EQ(kept->WritesWaiting(), 1u);
  EXPECT_EQ(Write("l1", "target", "2").verdict, Verdict::kQueued);
  EXPECT_EQ(kept->WritesWaiting(), 2u);
  // Writes for the replaced line go to its successor, never to the old
  // worker, which answers what it still held when it stops.
  EXPECT_EQ(Write("l2", "target", "2").verdict, Verdict::kQueued);
  EXPECT_EQ(successor->WritesWaiting(), 1u);
  EXPECT_EQ(left->WritesWaiting(), 1u);
  left->Stop();
  ASSERT_FALSE(sink_.results.empty());
  EXPECT_EQ(sink_.results.back().first, "l2/target");
  EXPECT_EQ(sink_.results.back().second.cause, melbax::Cause::kRefused);
  EXPECT_NE(sink_.results.back().second.error.find("stopped"),
            std::string::npos);
}

}  // namespace
}  // namespace gateway

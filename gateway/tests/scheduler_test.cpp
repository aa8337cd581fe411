// The scheduler on a fake clock: each case is a line's units, a script of
// what the line did, and the reads that must come out, in order.
#include "line/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace gateway {
namespace {

using std::chrono::milliseconds;
using Kind = Scheduler::Action::Kind;

const SteadyTime t0 = SteadyTime() + std::chrono::hours(1);
SteadyTime At(int ms) { return t0 + milliseconds(ms); }

// Runs the line from t0 to `until` ms, reading whatever is due, each read
// taking `readMs`, and answers whether each read succeeds with `ok`; returns
// "unit@ms" for every read.
std::vector<std::string> Drive(Scheduler& s, int until, int readMs,
                               const std::function<bool(size_t, int)>& ok) {
  std::vector<std::string> reads;
  int now = 0;
  while (now < until) {
    const auto action = s.Next(At(now), false);
    if (action.kind == Kind::kWait) {
      if (action.until == SteadyTime::max()) break;
      now = static_cast<int>(
          std::chrono::duration_cast<milliseconds>(action.until - t0).count());
      continue;
    }
    reads.push_back(std::to_string(action.unit) + "@" + std::to_string(now));
    now += readMs;
    s.ReadDone(action.unit, ok(action.unit, now), At(now));
  }
  return reads;
}

TEST(Scheduler, EachUnitOnItsIntervalAndTheEarliestFirst) {
  Scheduler s({{1, {milliseconds(100)}}, {1, {milliseconds(250)}}},
              milliseconds(1000), t0);
  EXPECT_EQ(Drive(s, 520, 10, [](size_t, int) { return true; }),
            (std::vector<std::string>{"0@0", "1@10", "0@100", "0@200", "1@250",
                                      "0@300", "0@400", "0@500", "1@510"}));
}

TEST(Scheduler, ABlockIsDueWhenItsFirstMemberIs) {
  // F0 every 100 ms, F1 every 1000 ms, one exchange for both.
  Scheduler s({{1, {milliseconds(100), milliseconds(1000)}}},
              milliseconds(1000), t0);
  const auto reads = Drive(s, 350, 10, [](size_t, int) { return true; });
  EXPECT_EQ(reads,
            (std::vector<std::string>{"0@0", "0@100", "0@200", "0@300"}));
}

TEST(Scheduler, ASilentStationIsTriedSlowlyOneUnitAfterTheOtherInTurn) {
  // Station 1: a fast and a slow variable; station 2 answers.
  Scheduler s({{1, {milliseconds(1000)}},
               {1, {milliseconds(30000)}},
               {2, {milliseconds(1000)}}},
              milliseconds(5000), t0);
  const auto reads =
      Drive(s, 26000, 100, [](size_t unit, int) { return unit == 2; });
  std::vector<std::string> station1;
  for (const auto& r : reads) {
    if (r[0] != '2') station1.push_back(r);
  }
  // Three failures in a row make it slow; then both of its variables are
  // tried in turn, one per slow pace, the slower one included.
  ASSERT_GE(station1.size(), 6u);
  EXPECT_EQ(station1[0], "0@0");
  EXPECT_EQ(station1[1], "1@100");
  EXPECT_TRUE(s.Slow(1));
  EXPECT_FALSE(s.Slow(2));
  int tried0 = 0;
  int tried1 = 0;
  for (size_t i = 3; i < station1.size(); ++i) {
    (station1[i][0] == '0' ? tried0 : tried1)++;
    EXPECT_NE(station1[i][0], station1[i - 1][0]) << "turn " << i;
  }
  EXPECT_GE(tried1, 2);
  EXPECT_GE(tried0, 2);
  // The station that answers kept its pace: about one read a second.
  const auto station2 = reads.size() - station1.size();
  EXPECT_GE(station2, 24u);
}

TEST(Scheduler, AStationThatAnswersAgainHasEveryVariableReadAtOnce) {
  Scheduler s({{1, {milliseconds(1000)}}, {1, {milliseconds(60000)}}},
              milliseconds(5000), t0);
  bool answers = false;
  Drive(s, 20000, 100, [&](size_t, int) { return answers; });
  ASSERT_TRUE(s.Slow(1));
  answers = true;
  // The next slow attempt succeeds; the other unit follows at once rather
  // than a minute later.
  const auto first = s.Next(At(40000), false);
  ASSERT_EQ(first.kind, Kind::kRead);
  s.ReadDone(first.unit, true, At(40100));
  EXPECT_FALSE(s.Slow(1));
  const auto second = s.Next(At(40100), false);
  ASSERT_EQ(second.kind, Kind::kRead);
  EXPECT_NE(second.unit, first.unit);
}

TEST(Scheduler, BetweenTwoWritesEveryUnitDueAtTheFirstIsRead) {
  Scheduler s({{1, {milliseconds(100)}},
               {1, {milliseconds(100)}},
               {2, {milliseconds(5000)}}},
              milliseconds(1000), t0);
  // Writes go first while nothing is owed.
  EXPECT_EQ(s.Next(At(0), true).kind, Kind::kWrite);
  s.WriteDone(At(50));
  // All three were due when the write ended: each is read before the next
  // write, whatever waits.
  std::vector<size_t> read;
  int now = 50;
  for (int i = 0; i < 3; ++i) {
    const auto action = s.Next(At(now), true);
    ASSERT_EQ(action.kind, Kind::kRead) << i;
    read.push_back(action.unit);
    now += 10;
    s.ReadDone(action.unit, true, At(now));
  }
  EXPECT_EQ(read, (std::vector<size_t>{0, 1, 2}));
  // Nothing owed now: the next write goes before reads that fall due later.
  EXPECT_EQ(s.Next(At(200), true).kind, Kind::kWrite);
}

TEST(Scheduler, AWriteBurstDelaysEachReadByAtMostOneWrite) {
  Scheduler s({{1, {milliseconds(100)}}}, milliseconds(1000), t0);
  int now = 0;
  int longestGap = 0;
  int lastRead = 0;
  while (now < 5000) {  // writes wait all the time; each takes 40 ms
    const auto action = s.Next(At(now), true);
    if (action.kind == Kind::kWrite) {
      now += 40;
      s.WriteDone(At(now));
    } else {
      ASSERT_EQ(action.kind, Kind::kRead);
      longestGap = std::max(longestGap, now - lastRead);
      lastRead = now;
      now += 10;
      s.ReadDone(action.unit, true, At(now));
    }
  }
  EXPECT_LE(longestGap, 100 + 40 + 10);
  EXPECT_GT(lastRead, 4800);
}

TEST(Scheduler, ARestartMakesEverythingDueAndNoStationSlow) {
  Scheduler s({{1, {milliseconds(1000)}}}, milliseconds(60000), t0);
  Drive(s, 30000, 100, [](size_t, int) { return false; });
  ASSERT_TRUE(s.Slow(1));
  EXPECT_EQ(s.Next(At(31000), false).kind, Kind::kWait);
  s.Restart(At(31000));
  EXPECT_FALSE(s.Slow(1));
  const auto action = s.Next(At(31000), false);
  EXPECT_EQ(action.kind, Kind::kRead);
}

}  // namespace
}  // namespace gateway

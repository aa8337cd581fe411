// Whose replies a scan heard in each station's turn: a slow controller's
// late reply during the next turn is late for it, and not held against the
// station whose turn it was.
#include "scan_replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace melbax::tool {

void PrintTo(const LateReply& r, std::ostream* out) {
  *out << "{" << r.station << ", " << r.after.count() << " ms}";
}

namespace {

using std::chrono::milliseconds;
using ::testing::IsEmpty;

const std::vector<uint8_t> kFrom01{0x10, 0x01, 0x00, 0x01, 0x16};
const std::vector<uint8_t> kFrom02{0x10, 0x02, 0x00, 0x02, 0x16};
const std::vector<uint8_t> kFrom05{0x10, 0x05, 0x00, 0x05, 0x16};
// What is left of 01's reply when its start went with a purge.
const std::vector<uint8_t> kTail{0x01, 0x00, 0x01, 0x16};

// Telegrams handed over as the trace does, on a clock of the test's.
class Turns : public ::testing::Test {
 protected:
  void Sent(int atMs) { Hear(TraceDirection::kSent, atMs, {0x10}); }
  void Received(int atMs, const std::vector<uint8_t>& bytes) {
    Hear(TraceDirection::kReceived, atMs, bytes);
  }
  void Nothing(int atMs) { Received(atMs, {}); }

  // Station 01 is slow: its first attempt hears nothing, its second the
  // reply to the first. Its reply to the second is still on its way.
  void SlowStation01() {
    replies_.Begin(0x01);
    Sent(0);
    Nothing(32);
    Sent(32);
    Received(43, kFrom01);
    const ScanTurn turn = replies_.End();
    EXPECT_THAT(turn.late, IsEmpty());
    EXPECT_FALSE(turn.othersOnly);
  }

  ScanReplies replies_;

 private:
  void Hear(TraceDirection direction, int atMs,
            const std::vector<uint8_t>& bytes) {
    const TraceEvent event{
        direction,
        std::chrono::system_clock::time_point(milliseconds(1'000'000 + atMs)),
        bytes.data(), static_cast<uint32_t>(bytes.size())};
    replies_.Heard(event);
  }
};

TEST_F(Turns, AnotherStationsLateReplyIsAllTheTurnHeard) {
  SlowStation01();
  replies_.Begin(0x02);
  Sent(43);
  Received(78, kFrom01);
  Sent(78);
  Nothing(110);
  const ScanTurn turn = replies_.End();
  // Since 01's last request, at 32 ms.
  EXPECT_THAT(turn.late,
              ::testing::ElementsAre(LateReply{0x01, milliseconds(46)}));
  EXPECT_TRUE(turn.othersOnly);
}

TEST_F(Turns, OwnReplyBesideALateOneIsTheStations) {
  SlowStation01();
  replies_.Begin(0x02);
  Sent(43);
  Received(78, kFrom01);
  Sent(78);
  Received(90, kFrom02);
  const ScanTurn turn = replies_.End();
  EXPECT_EQ(turn.late.size(), 1u);
  EXPECT_FALSE(turn.othersOnly);
}

struct StrayCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

class StrayReplies : public Turns,
                     public ::testing::WithParamInterface<StrayCase> {};

// Bytes that cannot be a late reply count against the turn, as before.
TEST_P(StrayReplies, CountAgainstTheTurn) {
  SlowStation01();
  replies_.Begin(0x02);
  Sent(43);
  Received(78, GetParam().bytes);
  const ScanTurn turn = replies_.End();
  EXPECT_THAT(turn.late, IsEmpty());
  EXPECT_FALSE(turn.othersOnly);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, StrayReplies,
    ::testing::Values(StrayCase{"StationNotAskedYet", kFrom05},
                      StrayCase{"NamesNobody", kTail}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Turns, SilenceIsNoReplyOfAnyone) {
  replies_.Begin(0x02);
  Sent(0);
  Nothing(32);
  const ScanTurn turn = replies_.End();
  EXPECT_THAT(turn.late, IsEmpty());
  EXPECT_FALSE(turn.othersOnly);
}

// At another line setting the port was opened again: a reply naming a
// station asked at the last one is no late reply of this one.
TEST_F(Turns, ANewSettingForgetsWhoWasAsked) {
  SlowStation01();
  replies_.Restart();
  replies_.Begin(0x02);
  Sent(100);
  Received(120, kFrom01);
  const ScanTurn turn = replies_.End();
  EXPECT_THAT(turn.late, IsEmpty());
  EXPECT_FALSE(turn.othersOnly);
}

}  // namespace
}  // namespace melbax::tool

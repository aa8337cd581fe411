// The reply checks over bytes alone: every verdict from a telegram written
// out by hand, no port and no log.
#include "telegram/reply_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telegram_fixture.h"

namespace kavi::testing {
namespace {

// 68 L L 68 body cs 16, built byte by byte (GCC 12 at -O3 warns of bounds
// never crossed when a literal body is inserted whole).
Bytes Frame(const Bytes& body) {
  // L is the body size cut to one byte; every body here has at most nine bytes, so nothing is
  // lost.
  const auto l = static_cast<uint8_t>(body.size());
  Bytes telegram;
  // Four head bytes, the checksum and the end byte come on top of the body.
  telegram.reserve(body.size() + 6);
  for (const uint8_t byte : {uint8_t{0x68}, l, l, uint8_t{0x68}}) {
    telegram.push_back(byte);
  }
  // The checksum covers the body only and is summed modulo 256 through the cast. For kReply10 the
  // body 01 00 10 01 01 00 34 12 sums to 0x59, which lands at index 12, with 0x16 at index 13.
  uint8_t sum = 0;
  for (const uint8_t byte : body) {
    telegram.push_back(byte);
    sum = static_cast<uint8_t>(sum + byte);
  }
  telegram.push_back(sum);
  telegram.push_back(0x16);
  return telegram;
}

// Station 01, parameter 10 (16 bits): 68 08 08 68 01 00 10 01 01 00 lo hi
// cs 16, L = 8.
const Bytes kReply10 = Frame({0x01, 0x00, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12});
// Station 01, parameter 30 (8 bits, no extension bytes): L = 4.
const Bytes kReply30 = Frame({0x01, 0x00, 0x30, 0x7F});
// Station 01, cycle values: L = 9, no index echo.
const Bytes kCycle =
    Frame({0x01, 0x00, 0x11, 0x11, 0x22, 0x22, 0x85, 0x33, 0x44});

// One long-reply case: the reply bytes, the parameter index the request asked for, the L the
// caller expects, and the verdict JudgeLongReply must give.
struct LongCase {
  std::string name;
  Bytes reply;
  uint8_t index;
  int32_t l;
  ReplyVerdict verdict;
};

class LongReplyCheck : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongReplyCheck, GivesItsVerdict) {
  const LongCase& c = GetParam();
  // Every case asks as station 0x01, so only the Station case, whose body starts with 0x02, can
  // miss on the station.
  EXPECT_EQ(JudgeLongReply(c.reply, 0x01, c.index, c.l), c.verdict);
}

// Each case changes one thing. A With on a head or tail byte leaves the checksum valid, because
// the checksum covers only the body; a changed body goes through Frame again. The status is body
// byte 1: 0x08, 0x10 and 0x20 each give their own verdict, and 0x80 alone passes. With status 0x28
// and a wrong index the verdict is kNotReady, so the status is judged before the index, and 0x08
// before 0x20. Cycle replies pass for F0 and F2 although byte 6 holds 0x11.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, LongReplyCheck,
    ::testing::Values(
        LongCase{"Parameter16", kReply10, 0x10, 8, ReplyVerdict::kOk},
        LongCase{"Parameter8", kReply30, 0x30, 4, ReplyVerdict::kOk},
        LongCase{"CycleValues", kCycle, 0xF2, 9, ReplyVerdict::kOk},
        LongCase{"ShorterThanL", Bytes(kReply10.begin(), kReply10.end() - 1),
                 0x10, 8, ReplyVerdict::kIncomplete},
        LongCase{"NoLength", kReply10, 0x10, 0, ReplyVerdict::kIncomplete},
        LongCase{"FirstStart", With(kReply10, 0, 0x10), 0x10, 8,
                 ReplyVerdict::kWrongStart},
        LongCase{"SecondStart", With(kReply10, 3, 0x67), 0x10, 8,
                 ReplyVerdict::kSecondStartMissing},
        LongCase{"FirstL", With(kReply10, 1, 0x09), 0x10, 8,
                 ReplyVerdict::kWrongLength},
        LongCase{"SecondL", With(kReply10, 2, 0x07), 0x10, 8,
                 ReplyVerdict::kWrongLength},
        // The checksum is worked out again so that only the station differs.
        LongCase{"Station",
                 Frame({0x02, 0x00, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kWrongStation},
        LongCase{"NotReady",
                 Frame({0x01, 0x08, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kNotReady},
        LongCase{"Acknowledge",
                 Frame({0x01, 0x10, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kAcknowledge},
        LongCase{"TransmissionError",
                 Frame({0x01, 0x20, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kTransmissionError},
        LongCase{"ServiceRequestIsNoComplaint",
                 Frame({0x01, 0x80, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kOk},
        LongCase{"StatusBeforeIndex",
                 Frame({0x01, 0x28, 0x11, 0x01, 0x01, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kNotReady},
        LongCase{"Index",
                 Frame({0x01, 0x00, 0x11, 0x01, 0x01, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kWrongIndex},
        LongCase{"Extension",
                 Frame({0x01, 0x00, 0x10, 0x01, 0x02, 0x00, 0x34, 0x12}), 0x10,
                 8, ReplyVerdict::kWrongExtension},
        LongCase{"Checksum", With(kReply10, 12, 0x00), 0x10, 8,
                 ReplyVerdict::kWrongChecksum},
        LongCase{"EndByte", With(kReply10, 13, 0x17), 0x10, 8,
                 ReplyVerdict::kWrongEndByte},
        LongCase{"CycleValuesHaveNoIndexEcho", kCycle, 0xF0, 9,
                 ReplyVerdict::kOk}),
    [](const auto& info) { return info.param.name; });

// One short-reply case: a five-byte frame from Short, the requested index and the expected
// verdict.
struct ShortCase {
  std::string name;
  Bytes reply;
  uint8_t index;
  ReplyVerdict verdict;
};

class ShortReplyCheck : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortReplyCheck, GivesItsVerdict) {
  const ShortCase& c = GetParam();
  // The fixed-extent span below would reach past a shorter vector, so the size is asserted first
  // and the test stops on a mismatch.
  ASSERT_EQ(c.reply.size(), 5u);
  EXPECT_EQ(JudgeShortReply(std::span<const uint8_t, 5>(c.reply.data(), 5),
                            0x01, c.index),
            c.verdict);
}

// Here status 0x80 gives kServiceRequest, although a long reply with the same status passes. For
// index F5 the status byte 0xB8 is taken as the reply's value rather than as a complaint. Bytes 3
// and 4 hold the checksum and the end byte.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, ShortReplyCheck,
    ::testing::Values(
        ShortCase{"Acknowledged", Short(0x01, 0x00), 0x10, ReplyVerdict::kOk},
        ShortCase{"Start", With(Short(0x01, 0x00), 0, 0x68), 0x10,
                  ReplyVerdict::kWrongStart},
        ShortCase{"Station", Short(0x02, 0x00), 0x10,
                  ReplyVerdict::kWrongStation},
        ShortCase{"NotReady", Short(0x01, 0x08), 0x10, ReplyVerdict::kNotReady},
        ShortCase{"Acknowledge", Short(0x01, 0x10), 0x10,
                  ReplyVerdict::kAcknowledge},
        ShortCase{"TransmissionError", Short(0x01, 0x20), 0x10,
                  ReplyVerdict::kTransmissionError},
        ShortCase{"ServiceRequest", Short(0x01, 0x80), 0x10,
                  ReplyVerdict::kServiceRequest},
        ShortCase{"EquipmentStatusIsAValue", Short(0x01, 0xB8), 0xF5,
                  ReplyVerdict::kOk},
        ShortCase{"Checksum", With(Short(0x01, 0x00), 3, 0x02), 0x10,
                  ReplyVerdict::kWrongChecksum},
        ShortCase{"EndByte", With(Short(0x01, 0x00), 4, 0x00), 0x10,
                  ReplyVerdict::kWrongEndByte}),
    [](const auto& info) { return info.param.name; });

// Only 0x68 and 0x10 name a frame; the loop probes zero, the end byte, the neighbour 0x69 and the
// top value.
TEST(ReplyStartCheck, FirstByteNamesTheFrame) {
  EXPECT_EQ(JudgeLongStart(0x68), LongStart::kLongFrame);
  EXPECT_EQ(JudgeLongStart(0x10), LongStart::kShortFrame);
  for (const uint8_t other : {0x00, 0x16, 0x69, 0xE5, 0xFF}) {
    // The byte is printed as an int so that a failure shows a number rather than a character.
    EXPECT_EQ(JudgeLongStart(other), LongStart::kNoFrame) << int{other};
  }
}

// In a short frame that came where a long one was wanted, the status byte decides the verdict. Bit
// 0x20 marks an error, 0x80 a range complaint, and both together give kShortInsteadBoth. With 0x08
// or no bits set the verdict stays plain kShortInstead.
TEST(ReplyStartCheck, ShortFrameInsteadSaysWhyByItsStatus) {
  struct Row {
    uint8_t status;
    ReplyVerdict verdict;
  };
  const Row rows[] = {
      {0x00, ReplyVerdict::kShortInstead},
      {0x08, ReplyVerdict::kShortInstead},
      {0x20, ReplyVerdict::kShortInsteadError},
      {0x80, ReplyVerdict::kShortInsteadRange},
      {0xA0, ReplyVerdict::kShortInsteadBoth},
      {0xFF, ReplyVerdict::kShortInsteadBoth},
  };
  for (const Row& row : rows) {
    // Only the start, station and status bytes are passed; this verdict needs no checksum or end
    // byte.
    const uint8_t head[3] = {0x10, 0x01, row.status};
    EXPECT_EQ(JudgeShortInstead(head), row.verdict) << int{row.status};
  }
}

}  // namespace
}  // namespace kavi::testing

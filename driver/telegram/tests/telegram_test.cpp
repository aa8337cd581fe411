/*
 * Pins down the telegram layer byte by byte: the modulo-256 checksum, the three request builders,
 * Send, and the value positions inside replies. Each builder fills block.txBuffer for the target
 * that TargetOf derives from a Variable request. It reports the telegram length through its out
 * parameter and returns 0 when it builds and 1 when it refuses. Send hands the buffer to the
 * fixture's port, which records each call as an event. Refusals and failed sends are checked
 * through Logged(), and a 0xEE fill shows which buffer bytes a builder touched.
 */
#include "telegram/telegram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver_messages.h"
#include "telegram_fixture.h"

namespace kavi::testing {
namespace {

using ::kavi::testing::PrintTo;

// ---- TelegramChecksum -------------------------------------------------------

struct ChecksumCase {
  // Doubles as the generated test name, so it may hold only letters, digits and underscores.
  std::string name;
  Bytes bytes;
  // The number of bytes to sum; zero or a negative count is expected to give 0 without reading the
  // vector.
  int32_t count;
  uint8_t expected;
};

class ChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTest, SumsModulo256) {
  const ChecksumCase& c = GetParam();
  EXPECT_EQ(TelegramChecksum(c.bytes.data(), c.count), c.expected);
}

// WrapsOnce traces the carry: 0xFA + 0x89 = 0x183 keeps 0x83, adding 0xE0 keeps 0x63, and adding 1
// and 1 gives 0x65. Sixteen 0xFF bytes sum to 0xFF0, which keeps 0xF0.
INSTANTIATE_TEST_SUITE_P(
    Table, ChecksumTest,
    ::testing::Values(
        ChecksumCase{"NoBytes", {0x12}, 0, 0x00},
        ChecksumCase{"NegativeCount", {0x12}, -1, 0x00},
        ChecksumCase{"OneByte", {0x7F}, 1, 0x7F},
        ChecksumCase{"CountLimitsTheSum", {0x01, 0x02, 0x04}, 2, 0x03},
        ChecksumCase{"NoCarry", {0x01, 0x89, 0x10, 0x01, 0x01, 0x00}, 6, 0x9C},
        ChecksumCase{
            "WrapsOnce", {0xFA, 0x89, 0xE0, 0x01, 0x01, 0x00}, 6, 0x65},
        ChecksumCase{"WrapsToZero", {0x80, 0x80}, 2, 0x00},
        ChecksumCase{"WrapsManyTimes", Bytes(16, 0xFF), 16, 0xF0}),
    [](const auto& info) { return info.param.name; });

TEST(ChecksumNullTest, NullBytesSumToZero) {
  // A null pointer with a positive count is expected to sum to 0.
  EXPECT_EQ(TelegramChecksum(nullptr, 4), 0);
}

// ---- Request builders: byte-exact telegrams --------------------------------

enum class Builder { LongSet, ShortSet, Write };

struct RequestCase {
  std::string name;
  Builder builder;
  // Station and index are int32_t so that a case can show only their low bytes reach the telegram,
  // as 0x101 becoming 0x01.
  int32_t station;
  int32_t index;
  Bytes data;  // write only
  Bytes expected;
};

class RequestTest : public TelegramTest,
                    public ::testing::WithParamInterface<RequestCase> {
 protected:
  // Every builder gets the same 16-bit variable, so only the station, the index and the data
  // differ between cases. The builder sets length as its out parameter.
  int32_t Build(const RequestCase& c, int32_t& length) {
    const IoRequest request = Variable(c.station, c.index, KAVI_GATE_16BIT);
    switch (c.builder) {
      case Builder::LongSet:
        return BuildRequestLongSet(TargetOf(request), block.txBuffer, length);
      case Builder::ShortSet:
        return BuildRequestShortSet(TargetOf(request), block.txBuffer, length);
      case Builder::Write:
        return BuildRequestWrite(TargetOf(request), c.data.data(),
                                 static_cast<int32_t>(c.data.size()),
                                 block.txBuffer, length);
    }
    // Reached only for a Builder value outside the three, and then it fails the ASSERT against 0.
    return -1;
  }
};

TEST_P(RequestTest, BuildsTheTelegramAndNothingBeyondIt) {
  const RequestCase& c = GetParam();
  // The 0xEE fill marks untouched bytes, so a builder that writes past its telegram shows up in
  // the all_of check below.
  std::fill(std::begin(block.txBuffer), std::end(block.txBuffer), 0xEE);
  // -1 fails the size check if the builder never sets length.
  int32_t length = -1;
  ASSERT_EQ(Build(c, length), 0);
  ASSERT_EQ(length, static_cast<int32_t>(c.expected.size()));
  const Bytes built(block.txBuffer, block.txBuffer + length);
  EXPECT_EQ(built, c.expected);
  EXPECT_TRUE(std::all_of(block.txBuffer + length, std::end(block.txBuffer),
                          [](uint8_t byte) { return byte == 0xEE; }));
  // A successful build writes nothing to the log.
  EXPECT_TRUE(Logged().empty());
}

TEST_P(RequestTest, IsAWellFormedFrame) {
  const RequestCase& c = GetParam();
  int32_t length = 0;
  ASSERT_EQ(Build(c, length), 0);
  const Bytes t(block.txBuffer, block.txBuffer + length);
  EXPECT_EQ(t.back(), 0x16);
  if (t[0] == 0x68) {
    EXPECT_EQ(t[1], t[2]);
    EXPECT_EQ(t[3], 0x68);
    // A long frame is L plus six bytes: two start bytes, two copies of L, the checksum and the end
    // byte.
    EXPECT_EQ(t.size(), t[1] + 6u);
    // The checksum sits just before the end byte and sums everything from the station at index 4
    // up to it.
    EXPECT_EQ(t[t.size() - 2], Sum(t, 4, t.size() - 2));
  } else {
    EXPECT_EQ(t[0], 0x10);
    EXPECT_EQ(t.size(), 5u);
    // In a short frame the checksum at index 3 sums the station and control bytes at indices 1 and
    // 2.
    EXPECT_EQ(t[3], Sum(t, 1, 3));
  }
}

// Reads carry control byte 0x89 and writes 0x69. Indices 0x30-0x3F drop the three extension bytes
// 01 01 00, so L falls from 6 to 3; the 2F, 30, 3F and 40 cases pin both edges. Read10: 01 + 89 +
// 10 + 01 + 01 + 00 = 0x9C. Short requests carry no index, so F0-F3 all give 10 0A 89 93 16. F4
// uses control byte 0x09 and F5 0x29, and FF + 09 = 0x108 keeps the checksum 0x08.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestTest,
    ::testing::Values(
        // Parameter reads: 12 bytes with extension bytes, 9 for 0x30-0x3F.
        RequestCase{"Read10Station01",
                    Builder::LongSet,
                    0x01,
                    0x10,
                    {},
                    {0x68, 0x06, 0x06, 0x68, 0x01, 0x89, 0x10, 0x01, 0x01, 0x00,
                     0x9C, 0x16}},
        RequestCase{"Read35Station01",
                    Builder::LongSet,
                    0x01,
                    0x35,
                    {},
                    {0x68, 0x03, 0x03, 0x68, 0x01, 0x89, 0x35, 0xBF, 0x16}},
        RequestCase{"Read00Station00",
                    Builder::LongSet,
                    0x00,
                    0x00,
                    {},
                    {0x68, 0x06, 0x06, 0x68, 0x00, 0x89, 0x00, 0x01, 0x01, 0x00,
                     0x8B, 0x16}},
        RequestCase{"Read2FJustBelowTheClass",
                    Builder::LongSet,
                    0x01,
                    0x2F,
                    {},
                    {0x68, 0x06, 0x06, 0x68, 0x01, 0x89, 0x2F, 0x01, 0x01, 0x00,
                     0xBB, 0x16}},
        RequestCase{"Read30FirstOfTheClass",
                    Builder::LongSet,
                    0x01,
                    0x30,
                    {},
                    {0x68, 0x03, 0x03, 0x68, 0x01, 0x89, 0x30, 0xBA, 0x16}},
        RequestCase{"Read3FLastOfTheClass",
                    Builder::LongSet,
                    0x01,
                    0x3F,
                    {},
                    {0x68, 0x03, 0x03, 0x68, 0x01, 0x89, 0x3F, 0xC9, 0x16}},
        RequestCase{"Read40JustAboveTheClass",
                    Builder::LongSet,
                    0x01,
                    0x40,
                    {},
                    {0x68, 0x06, 0x06, 0x68, 0x01, 0x89, 0x40, 0x01, 0x01, 0x00,
                     0xCC, 0x16}},
        RequestCase{"ReadF6",
                    Builder::LongSet,
                    0x01,
                    0xF6,
                    {},
                    {0x68, 0x06, 0x06, 0x68, 0x01, 0x89, 0xF6, 0x01, 0x01, 0x00,
                     0x82, 0x16}},
        RequestCase{"ReadFF",
                    Builder::LongSet,
                    0x01,
                    0xFF,
                    {},
                    {0x68, 0x06, 0x06, 0x68, 0x01, 0x89, 0xFF, 0x01, 0x01, 0x00,
                     0x8B, 0x16}},
        RequestCase{"ReadChecksumWraps",
                    Builder::LongSet,
                    0xFA,
                    0xE0,
                    {},
                    {0x68, 0x06, 0x06, 0x68, 0xFA, 0x89, 0xE0, 0x01, 0x01, 0x00,
                     0x65, 0x16}},
        RequestCase{"ReadTakesLowBytesOfTheFields",
                    Builder::LongSet,
                    0x101,
                    0x135,
                    {},
                    {0x68, 0x03, 0x03, 0x68, 0x01, 0x89, 0x35, 0xBF, 0x16}},
        // Short requests: one per index F0-F5.
        RequestCase{"CycleValueF0Station0A",
                    Builder::ShortSet,
                    0x0A,
                    0xF0,
                    {},
                    {0x10, 0x0A, 0x89, 0x93, 0x16}},
        RequestCase{"CycleValueF1Station0A",
                    Builder::ShortSet,
                    0x0A,
                    0xF1,
                    {},
                    {0x10, 0x0A, 0x89, 0x93, 0x16}},
        RequestCase{"CycleValueF2Station0A",
                    Builder::ShortSet,
                    0x0A,
                    0xF2,
                    {},
                    {0x10, 0x0A, 0x89, 0x93, 0x16}},
        RequestCase{"CycleValueF3Station0A",
                    Builder::ShortSet,
                    0x0A,
                    0xF3,
                    {},
                    {0x10, 0x0A, 0x89, 0x93, 0x16}},
        RequestCase{"ResetF4Station01",
                    Builder::ShortSet,
                    0x01,
                    0xF4,
                    {},
                    {0x10, 0x01, 0x09, 0x0A, 0x16}},
        RequestCase{"StatusF5Station05",
                    Builder::ShortSet,
                    0x05,
                    0xF5,
                    {},
                    {0x10, 0x05, 0x29, 0x2E, 0x16}},
        RequestCase{"ResetBroadcastChecksumWraps",
                    Builder::ShortSet,
                    0xFF,
                    0xF4,
                    {},
                    {0x10, 0xFF, 0x09, 0x08, 0x16}},
        // Writes: 14, 13, 11 and 10 bytes.
        RequestCase{"Write16Bit1234To10",
                    Builder::Write,
                    0x01,
                    0x10,
                    {0x34, 0x12},
                    {0x68, 0x08, 0x08, 0x68, 0x01, 0x69, 0x10, 0x01, 0x01, 0x00,
                     0x34, 0x12, 0xC2, 0x16}},
        RequestCase{
            "Write8Bit7FTo35",
            Builder::Write,
            0x01,
            0x35,
            {0x7F},
            {0x68, 0x04, 0x04, 0x68, 0x01, 0x69, 0x35, 0x7F, 0x1E, 0x16}},
        RequestCase{"Write8BitTo0D",
                    Builder::Write,
                    0x02,
                    0x0D,
                    {0x05},
                    {0x68, 0x07, 0x07, 0x68, 0x02, 0x69, 0x0D, 0x01, 0x01, 0x00,
                     0x05, 0x7F, 0x16}},
        RequestCase{
            "Write16BitTo33",
            Builder::Write,
            0x03,
            0x33,
            {0xCD, 0xAB},
            {0x68, 0x05, 0x05, 0x68, 0x03, 0x69, 0x33, 0xCD, 0xAB, 0x17, 0x16}},
        RequestCase{"WriteToBroadcastStation",
                    Builder::Write,
                    0xFF,
                    0x10,
                    {0xFF, 0xFF},
                    {0x68, 0x08, 0x08, 0x68, 0xFF, 0x69, 0x10, 0x01, 0x01, 0x00,
                     0xFF, 0xFF, 0x78, 0x16}}),
    [](const auto& info) { return info.param.name; });

// ---- Builders' refusals ----------------------------------------------------

class ShortSetRefusalTest : public TelegramTest,
                            public ::testing::WithParamInterface<int32_t> {};

// A refused short request must return 1, log the internal error and leave length as it was.
TEST_P(ShortSetRefusalTest, LogsAndLeavesTheLengthAlone) {
  std::fill(std::begin(block.txBuffer), std::end(block.txBuffer), 0xEE);
  // 77 is a marker: a refused build must not change length.
  int32_t length = 77;
  EXPECT_EQ(BuildRequestShortSet(
                TargetOf(Variable(0x03, GetParam(), KAVI_GATE_16BIT)),
                block.txBuffer, length),
            1);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(Logged(),
            Exchange({"KAVIR> BuildRequestShortSet() Internal error"}));
  // Start byte and station are written before the index is looked at.
  EXPECT_EQ(block.txBuffer[0], 0x10);
  EXPECT_EQ(block.txBuffer[1], 0x03);
  // Nothing beyond those first two bytes is written.
  EXPECT_TRUE(std::all_of(block.txBuffer + 2, std::end(block.txBuffer),
                          [](uint8_t byte) { return byte == 0xEE; }));
}

// 0xEF and 0xF6 sit just outside F0-F5, the only indices the short builder takes; 0x10 and 0x35
// are valid long-read indices that still fail here.
INSTANTIATE_TEST_SUITE_P(Indices, ShortSetRefusalTest,
                         ::testing::Values(0x00, 0x10, 0x35, 0xEF, 0xF6, 0xFF),
                         [](const auto& info) {
                           // Test names may not hold a sign or punctuation, so the index is
                           // appended as a plain decimal number.
                           return "Index" + std::to_string(info.param);
                         });

struct WriteRefusalCase {
  std::string name;
  int32_t count;
  // Passes nullptr instead of the four-byte array while the count stays in range.
  bool nullData;
};

class WriteRefusalTest
    : public TelegramTest,
      public ::testing::WithParamInterface<WriteRefusalCase> {};

TEST_P(WriteRefusalTest, LogsAndTouchesNothing) {
  const WriteRefusalCase& c = GetParam();
  std::fill(std::begin(block.txBuffer), std::end(block.txBuffer), 0xEE);
  // Four real bytes, so the counts 3 and 4 point at readable data.
  const uint8_t data[4] = {1, 2, 3, 4};
  int32_t length = 77;
  EXPECT_EQ(BuildRequestWrite(TargetOf(Variable(0x01, 0x10, KAVI_GATE_16BIT)),
                              c.nullData ? nullptr : data, c.count,
                              block.txBuffer, length),
            1);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(Logged(), Exchange({"KAVIR> BuildRequestWrite() Internal error"}));
  // Unlike the short builder, a refused write leaves every buffer byte at 0xEE, so the count and
  // the pointer are checked before anything is written.
  EXPECT_TRUE(std::all_of(std::begin(block.txBuffer), std::end(block.txBuffer),
                          [](uint8_t byte) { return byte == 0xEE; }));
}

// Only one or two value bytes with non-null data are accepted; counts of 0, -1, 3 and 4 and a null
// pointer all refuse.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteRefusalTest,
    ::testing::Values(WriteRefusalCase{"NoValueBytes", 0, false},
                      WriteRefusalCase{"NegativeCount", -1, false},
                      WriteRefusalCase{"ThreeValueBytes", 3, false},
                      WriteRefusalCase{"ThirtyTwoBitValue", 4, false},
                      WriteRefusalCase{"NullData", 2, true}),
    [](const auto& info) { return info.param.name; });

// ---- Send ---------------------------------------------------------------

using SendTest = TelegramTest;

// The read of index 0x10 at station 01, the same bytes as Read10Station01.
const Bytes kRead10{0x68, 0x06, 0x06, 0x68, 0x01, 0x89,
                    0x10, 0x01, 0x01, 0x00, 0x9C, 0x16};

TEST_F(SendTest, WritesTheWholeTelegramOnceToTheInstancePort) {
  int32_t length = 0;
  BuildRequestLongSet(TargetOf(Variable(0x01, 0x10, KAVI_GATE_16BIT)),
                      block.txBuffer, length);
  // Send returns true once the port has taken every byte.
  EXPECT_TRUE(Send(block, block.txBuffer, length));
  ASSERT_EQ(port().events.size(), 1u);
  EXPECT_EQ(port().events[0].call, PortCall::Write);
  // The write goes to the fixture's instance handle kHandle.
  EXPECT_EQ(port().events[0].handle, kHandle);
  EXPECT_EQ(port().events[0].bytes, kRead10);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(SendTest, SendsAFullBuffer) {
  std::fill(std::begin(block.txBuffer), std::end(block.txBuffer), 0x42);
  // A length equal to KAVI_TX_BUFFER_SIZE is still accepted, while SendLengthTest shows that one
  // more is refused.
  EXPECT_TRUE(Send(block, block.txBuffer, KAVI_TX_BUFFER_SIZE));
  ASSERT_EQ(port().Written().size(), 1u);
  EXPECT_EQ(port().Written()[0], Bytes(KAVI_TX_BUFFER_SIZE, 0x42));
}

struct SendFailureCase {
  std::string name;
  std::vector<PortResult> writeFailures;
  // Byte counts that the port will report as taken on its write calls, in order.
  std::vector<uint32_t> shortWrites;
};

class SendFailureTest : public TelegramTest,
                        public ::testing::WithParamInterface<SendFailureCase> {
};

TEST_P(SendFailureTest, LogsAndReturns2AfterOneAttempt) {
  const SendFailureCase& c = GetParam();
  // Loaded into the fixture port before Send, so that its first write behaves as the case says.
  port().writeFailures.assign(c.writeFailures.begin(), c.writeFailures.end());
  port().shortWrites.assign(c.shortWrites.begin(), c.shortWrites.end());
  int32_t length = 0;
  BuildRequestLongSet(TargetOf(Variable(0x01, 0x10, KAVI_GATE_16BIT)),
                      block.txBuffer, length);
  EXPECT_FALSE(Send(block, block.txBuffer, length));
  EXPECT_EQ(Logged(), Exchange({msg::kNoSend}));
  // Exactly one write call: a failed or partial write is not retried.
  EXPECT_EQ(port().Count(PortCall::Write), 1);
}

// The telegram is 12 bytes, so taking 5, 0 or 11 bytes is short in every case; 11 leaves out only
// the end byte.
INSTANTIATE_TEST_SUITE_P(Table, SendFailureTest,
                         ::testing::Values(
                             SendFailureCase{
                                 "WriteCallFails", {kPortSystemFailed}, {}},
                             SendFailureCase{"ShortWrite", {}, {5}},
                             SendFailureCase{"NothingTaken", {}, {0}},
                             SendFailureCase{"AllButOneByte", {}, {11}}),
                         [](const auto& info) { return info.param.name; });

class SendLengthTest : public TelegramTest,
                       public ::testing::WithParamInterface<int32_t> {};

TEST_P(SendLengthTest, RefusesALengthOutsideTheBufferWithoutWriting) {
  EXPECT_FALSE(Send(block, block.txBuffer, GetParam()));
  EXPECT_EQ(Logged(), Exchange({msg::kNoSend}));
  // No port event at all, so the length is checked before the port is touched.
  EXPECT_TRUE(port().events.empty());
}

// Zero, -1 and INT32_MIN below, and buffer size plus one and 0x10000 above, bracket the lengths
// Send accepts.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SendLengthTest,
    ::testing::Values(0, -1, -2147483647 - 1, KAVI_TX_BUFFER_SIZE + 1, 0x10000),
    [](const auto& info) {
      const int32_t value = info.param;
      // A minus sign is not allowed in a test name, so it becomes Minus. Widening to int64_t first
      // keeps the negation of INT32_MIN from overflowing.
      return value < 0 ? "Minus" + std::to_string(-static_cast<int64_t>(value))
                       : std::to_string(value);
    });

// ---- Value positions --------------------------------------------------------

TEST(ValuePositionTest, PointsIntoTheReplies) {
  // The reply to a 16-bit read of 0x10 carries 0x1234 from byte 10.
  const Bytes reply{0x68, 0x08, 0x08, 0x68, 0x01, 0x00, 0x10,
                    0x01, 0x01, 0x00, 0x34, 0x12, 0x59, 0x16};
  // Four head bytes, then the station, control, index and the three extension bytes put the value
  // at 10. Index 0x35 has no extension bytes, so its value sits at 7.
  const int32_t at = ParameterValueOffset(0x10);
  EXPECT_EQ(at, 10);
  // The low byte comes first.
  EXPECT_EQ(reply[static_cast<size_t>(at)], 0x34);
  EXPECT_EQ(ParameterValueOffset(0x35), 7);
  // Against kCycle's body 01 00 11 11 22 22 85 33 44, which starts at index 4: F0 is 0x1111 at 6,
  // F1 is 0x2222 at 8, F2 is the single byte 0x85 at 10, and F3 is 0x3344 at 11.
  EXPECT_EQ(CycleValueOffset(0xF0), 6);
  EXPECT_EQ(CycleValueOffset(0xF1), 8);
  EXPECT_EQ(CycleValueOffset(0xF2), 10);
  EXPECT_EQ(CycleValueOffset(0xF3), 11);
  // F4 has no cycle value and gets -1; a non-cycle index such as 0x10 gets width 0.
  EXPECT_EQ(CycleValueOffset(0xF4), -1);
  EXPECT_EQ(CycleValueWidth(0xF0), 2);
  EXPECT_EQ(CycleValueWidth(0xF2), 1);
  EXPECT_EQ(CycleValueWidth(0xF3), 2);
  EXPECT_EQ(CycleValueWidth(0x10), 0);
  // The cycle values end at 13, where the checksum of a nine-byte body stands.
  EXPECT_EQ(kCycleValuesOffset + kCycleValuesBytes, 13);
  // In a short reply the value is the status byte, the third byte of the frame.
  EXPECT_EQ(kStatusValueOffset, 2);
  // Widths follow the gate, and KAVI_GATE_NONE has none.
  EXPECT_EQ(ValueWidth(KAVI_GATE_8BIT), 1);
  EXPECT_EQ(ValueWidth(KAVI_GATE_16BIT), 2);
  EXPECT_EQ(ValueWidth(KAVI_GATE_32BIT), 4);
  EXPECT_EQ(ValueWidth(KAVI_GATE_NONE), 0);
}

}  // namespace
}  // namespace kavi::testing

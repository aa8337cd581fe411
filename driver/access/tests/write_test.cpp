/*
 * Exercises KAVI_SINGLE_WRITE through the same AccessTest fixture as the read tests. Host words
 * are placed with SetWord and replies are queued on the scripted port; the tests then check the
 * telegrams, the port call order, the log and the host's slot, which a write only reads. Tables
 * cover value telegrams, the range an 8-bit parameter accepts, bit writes (read the current value,
 * write back a merged one), refusals before any port call, and the retry loop. Other tests cover
 * station 0xFF sent without reply, refusal by status, the read-back after a service request, and
 * reset, written once without purge or reply.
 */
#include "access/write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_fixture.h"
#include "driver_messages.h"

namespace kavi::testing {
namespace {

using namespace msg;  // the driver's messages, written out apart
// The write's own texts under short local names; SendFailed and Retry below build per-attempt
// lines from the first two.
constexpr const char* kSendRetry = kWriteSendRetry;
constexpr const char* kReplyRetry = kWriteReplyRetry;
// Logged for inputs the write cannot handle: a wrong value width, a missing slot, no gate, or a
// bit outside its gate.
constexpr const char* kInternal = kWriteInternal;
// Logged when a 32-bit gate is written, whether as a value or as a bit.
constexpr const char* kNo32Bit = kWriteNo32Bit;
// Logged when the host's word lies outside what an 8-bit parameter takes.
constexpr const char* kOnly8Bit = kWriteOnly8Bit;
// Logged after the controller's not-ready status on the acknowledgement.
constexpr const char* kNotAble = kWriteNotAble;
// Logged when the read-back after a service request differs from what was written.
constexpr const char* kNotKept = kWriteNotKept;
// The short receiver's line for status 0x80, logged before the read-back begins.
constexpr const char* kServiceRequest = kShortServiceRequest;

// The summary SingleWrite appends when it fails; unlike the read's, its text puts 0x before the
// index.
std::vector<LogLine> WriteFailed(int32_t index) {
  return {
      Exchange("KAVIR> SingleWrite() error while writing PI=0x" + Hex(index))};
}
// Bit writes and read-backs go through SingleRead, whose failures end with the read's own summary.
std::vector<LogLine> ReadFailed(int32_t index) {
  return {Exchange("KAVIR> SingleRead() error while reading PI=" + Hex(index))};
}
// Five attempts of a read that gets no reply.
std::vector<LogLine> SilentRead(int32_t index) {
  std::vector<LogLine> lines;
  // Each silent attempt logs the long receiver's wrong-length line and the read's numbered retry
  // line.
  for (int n = 1; n <= 5; ++n) {
    lines.push_back(Exchange(kLongWrongLength));
    lines.push_back(
        Exchange(Numbered("KAVIR> Read() error reading reply, retry ", n)));
  }
  lines.push_back(ReadFailed(index)[0]);
  return lines;
}

// ---- Value writes: the telegram
// --------------------------------------------------

struct TelegramCase {
  std::string name;
  Var var;
  uint16_t value;  // the word at offset 2 of the host's slot
  // The whole expected frame, spelled out or built by WriteRequest.
  Bytes telegram;
};

class WriteTelegramTest : public AccessTest,
                          public ::testing::WithParamInterface<TelegramCase> {};

// A value write purges, writes its telegram, then reads one short acknowledgement. Nothing else
// may touch the port, and the host's word must read back unchanged.
TEST_P(WriteTelegramTest, SendsOneTelegramAndTakesTheAcknowledgement) {
  const TelegramCase& c = GetParam();
  SetWord(c.value);
  // Status 0x00 accepts the write at the first attempt.
  port().QueueReply(Short(static_cast<uint8_t>(c.var.station), 0x00));
  IoRequest request = Request(c.var);

  ASSERT_EQ(Call(KAVI_SINGLE_WRITE, &request), 0)
      << ::testing::PrintToString(Logged());

  EXPECT_EQ(port().Written(), std::vector<Bytes>{c.telegram});
  EXPECT_EQ(Calls(port()),
            (std::vector<PortCall>{PortCall::Purge, PortCall::Write,
                                   PortCall::Read}));
  // The read asks for five bytes, the length of a short frame such as the reset telegrams below.
  EXPECT_EQ(port().events.back().count, 5u);
  EXPECT_TRUE(Logged().empty());
  // The host's slot is only read.
  EXPECT_EQ(Word(), c.value);
  EXPECT_EQ(memory[0], kFill);
  EXPECT_TRUE(UntouchedFrom(4));
}

// For the first row, 0x01+0x69+0x12+0x01+0x01+0x00+0x34+0x12 = 0xC4, and 0x08 counts those eight
// body bytes. PI 0x35 has no 0x01 0x01 0x00 group, so 0x01+0x69+0x35+0x7F = 0x11E leaves 0x1E and
// the length is 4. Values go low byte first, and an 8-bit write sends only the low byte, so a
// signed 0xFFFE becomes 0xFE. ChecksumWraps makes the body's sum pass 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Values, WriteTelegramTest,
    ::testing::Values(TelegramCase{"Word16BitIndex12",
                                   {0x01, 0x12, KAVI_GATE_16BIT},
                                   0x1234,
                                   {0x68, 0x08, 0x08, 0x68, 0x01, 0x69, 0x12,
                                    0x01, 0x01, 0x00, 0x34, 0x12, 0xC4, 0x16}},
                      TelegramCase{"Word16BitIndex10",
                                   {0x01, 0x10, KAVI_GATE_16BIT},
                                   0x1234,
                                   {0x68, 0x08, 0x08, 0x68, 0x01, 0x69, 0x10,
                                    0x01, 0x01, 0x00, 0x34, 0x12, 0xC2, 0x16}},
                      TelegramCase{"Byte8BitWithoutExtension",
                                   {0x01, 0x35, KAVI_GATE_8BIT},
                                   0x007F,
                                   {0x68, 0x04, 0x04, 0x68, 0x01, 0x69, 0x35,
                                    0x7F, 0x1E, 0x16}},
                      TelegramCase{"Word16BitWithoutExtension",
                                   {0x01, 0x33, KAVI_GATE_16BIT},
                                   0xBEEF,
                                   WriteRequest(0x01, 0x33, {0xEF, 0xBE})},
                      TelegramCase{"Byte8BitWithExtension",
                                   {0x07, 0x16, KAVI_GATE_8BIT},
                                   0x00FF,
                                   WriteRequest(0x07, 0x16, {0xFF})},
                      TelegramCase{
                          "SignedByteSendsItsLowByte",
                          {0x01, 0x35, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                          0xFFFE,
                          WriteRequest(0x01, 0x35, {0xFE})},
                      TelegramCase{"ChecksumWraps",
                                   {0xFA, 0xE0, KAVI_GATE_16BIT},
                                   0xFFFF,
                                   WriteRequest(0xFA, 0xE0, {0xFF, 0xFF})}),
    CaseName<TelegramCase>);

// ---- What an 8-bit parameter takes
// ---------------------------------------------------

struct RangeCase {
  std::string name;
  uint16_t value;
  // Whether the write goes out; when it does not, nothing reaches the port.
  bool accepted;
};

class EightBitRangeTest : public AccessTest,
                          public ::testing::WithParamInterface<RangeCase> {};

// The host's word is judged as 16-bit two's complement: 0x0000 to 0x00FF and 0xFF80 to 0xFFFF
// (-128 to -1) pass. Anything else is refused with kOnly8Bit and the summary, before any purge.
TEST_P(EightBitRangeTest, SendsTheLowByteOrRefuses) {
  const RangeCase& c = GetParam();
  SetWord(c.value);
  port().QueueReply(Short(0x01, 0x00));
  IoRequest request = Request({0x01, 0x35, KAVI_GATE_8BIT});

  const int32_t result = Call(KAVI_SINGLE_WRITE, &request);

  if (c.accepted) {
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Logged().empty());
    // An accepted word sends only its low byte, so 0xFF80 goes out as 0x80.
    EXPECT_EQ(port().Written(),
              std::vector<Bytes>{WriteRequest(
                  0x01, 0x35, {static_cast<uint8_t>(c.value & 0xFF)})});
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Logged(), Join({{Exchange(kOnly8Bit)}, WriteFailed(0x35)}));
    EXPECT_TRUE(port().events.empty());
  }
}

// No data type is given, yet negatives down to -128 pass: 0xFF80 is accepted while 0xFF7F, one
// lower, is not. 0xFF05 (-251) fails just as 0x0100 (256) and 0x8000 do.
INSTANTIATE_TEST_SUITE_P(Table, EightBitRangeTest,
                         ::testing::Values(RangeCase{"Zero", 0x0000, true},
                                           RangeCase{"Top", 0x00FF, true},
                                           RangeCase{"MinusOne", 0xFFFF, true},
                                           RangeCase{"Minus128", 0xFF80, true},
                                           RangeCase{"Minus129", 0xFF7F, false},
                                           RangeCase{"Minus256", 0xFF00, false},
                                           RangeCase{"Minus251", 0xFF05, false},
                                           RangeCase{"Minus512", 0xFE00, false},
                                           RangeCase{"Plus256", 0x0100, false},
                                           RangeCase{"Plus32768", 0x8000,
                                                     false}),
                         CaseName<RangeCase>);

// ---- Bit writes: read, merge, write
// ----------------------------------------------

struct MergeCase {
  std::string name;
  Var var;
  uint16_t value;  // the host's boolean
  Bytes present;   // value bytes of the current value's reply
  Bytes written;   // data bytes of the write telegram
};

class BitMergeTest : public AccessTest,
                     public ::testing::WithParamInterface<MergeCase> {};

// A bit write makes two exchanges: a read of the whole parameter, then a write of it with only the
// chosen bit changed. These must be the only telegrams, and the host's word stays as it was.
TEST_P(BitMergeTest, ReadsTheParameterAndWritesItBack) {
  const MergeCase& c = GetParam();
  const auto index = static_cast<uint8_t>(c.var.index);
  SetWord(c.value);
  port().QueueReply(ParamReply(0x01, 0x00, index, c.present));
  port().QueueReply(Short(0x01, 0x00));
  IoRequest request = Request(c.var);

  ASSERT_EQ(Call(KAVI_SINGLE_WRITE, &request), 0)
      << ::testing::PrintToString(Logged());

  EXPECT_EQ(port().Written(),
            (std::vector<Bytes>{ReadRequest(0x01, index),
                                WriteRequest(0x01, index, c.written)}));
  EXPECT_TRUE(Logged().empty());
  EXPECT_EQ(Word(), c.value);
  EXPECT_EQ(memory[0], kFill);
  EXPECT_TRUE(UntouchedFrom(4));
}

// Worked merges: 0xA0 with bit 3 set is 0xA8; 0x1234 with bit 4 cleared is 0x1224, sent as 0x24
// 0x12; zero with bit 15 set is 0x8000. The host's word counts only as zero or nonzero, so 2,
// 0x0100 and 0xFFFF each set just their one bit, giving 0x01, 0x4000 and 0x0002.
INSTANTIATE_TEST_SUITE_P(
    Table, BitMergeTest,
    ::testing::Values(MergeCase{"Set3Of8Bit",
                                Bit(0x01, 0x35, KAVI_GATE_8BIT, 3),
                                1,
                                {0xA0},
                                {0xA8}},
                      MergeCase{"Clear4Of16Bit",
                                Bit(0x01, 0x10, KAVI_GATE_16BIT, 4),
                                0,
                                {0x34, 0x12},
                                {0x24, 0x12}},
                      MergeCase{"Set15Of16Bit",
                                Bit(0x01, 0x10, KAVI_GATE_16BIT, 15),
                                1,
                                {0x00, 0x00},
                                {0x00, 0x80}},
                      MergeCase{"Clear7Of8Bit",
                                Bit(0x01, 0x0D, KAVI_GATE_8BIT, 7),
                                0,
                                {0xFF},
                                {0x7F}},
                      MergeCase{"SetBitAlreadySet",
                                Bit(0x01, 0x35, KAVI_GATE_8BIT, 0),
                                1,
                                {0x01},
                                {0x01}},
                      // Any nonzero word sets the bit, and only that bit.
                      MergeCase{"ValueTwoSetsOnlyTheBit",
                                Bit(0x01, 0x35, KAVI_GATE_8BIT, 0),
                                2,
                                {0x00},
                                {0x01}},
                      MergeCase{"HighByteOnlySetsTheBit",
                                Bit(0x01, 0x10, KAVI_GATE_16BIT, 14),
                                0x0100,
                                {0x00, 0x00},
                                {0x00, 0x40}},
                      MergeCase{"AllOnesSetsOnlyTheBit",
                                Bit(0x01, 0x10, KAVI_GATE_16BIT, 1),
                                0xFFFF,
                                {0x00, 0x00},
                                {0x02, 0x00}}),
    CaseName<MergeCase>);

// The current value is read whole and unsigned, whatever the host's type.
TEST_F(AccessTest, BitWriteReadsTheCurrentValueAsAnUnsignedWord) {
  SetWord(0);
  port().QueueReply(ParamReply(0x01, 0x00, 0x35, {0x85}));
  port().QueueReply(Short(0x01, 0x00));
  Var var = Bit(0x01, 0x35, KAVI_GATE_8BIT, 0);
  var.dataType = KAVI_TYPE_INT16;  // not what the parser gives; harmless
  IoRequest request = Request(var);
  ASSERT_EQ(Call(KAVI_SINGLE_WRITE, &request), 0);
  // 0x85 with bit 0 cleared is 0x84, sent as a single byte.
  EXPECT_EQ(port().Written().back(), WriteRequest(0x01, 0x35, {0x84}));
}

// ---- Refused before anything is read or sent
// -------------------------------------

struct WriteRefusalCase {
  std::string name;
  Var var;
  std::vector<LogLine> log;
  // False cold-starts with a closed port, which is reported under Setup with no write summary
  // after it.
  bool portOpen = true;
  // True replaces the host's slot pointer with nullptr.
  bool nullValue = false;
};

class WriteRefusalTest
    : public AccessTest,
      public ::testing::WithParamInterface<WriteRefusalCase> {};

// Each refusal here returns 1 without a single port event and leaves the slot untouched.
TEST_P(WriteRefusalTest, TouchesNothing) {
  const WriteRefusalCase& c = GetParam();
  if (!c.portOpen) {
    ASSERT_EQ(ColdStartWithPort(false), 0);
  }
  IoRequest request = Request(c.var);
  if (c.nullValue) request.value = nullptr;

  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 1);

  EXPECT_EQ(Logged(), c.log);
  EXPECT_TRUE(port().events.empty());
  EXPECT_TRUE(Untouched());
}

// A refusal's own message followed by the write's summary for that index.
std::vector<LogLine> Refused(const char* text, int32_t index) {
  return Join({{Exchange(text)}, WriteFailed(index)});
}

// Cycle values F0 and F3 and the status at F5 are refused. A 32-bit gate is refused for values and
// bits alike with kNo32Bit. A bit to station 0xFF is refused, though a value to 0xFF is sent, as
// the next tests show. A bad width, a missing slot, no gate, or a bit outside 0 to width minus one
// gives kInternal.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteRefusalTest,
    ::testing::Values(
        WriteRefusalCase{"PortClosed",
                         {0x01, 0x10, KAVI_GATE_16BIT},
                         {Setup("KAVIR> SingleWrite() com-port is not open")},
                         false},
        WriteRefusalCase{
            "CycleValueF0",
            {0x01, 0xF0, KAVI_GATE_16BIT, 16, KAVI_TYPE_INT16},
            Refused("KAVIR> SingleWrite() Error:Try to write cycle data",
                    0xF0)},
        WriteRefusalCase{
            "CycleValueF3",
            {0x01, 0xF3, KAVI_GATE_16BIT, 16, KAVI_TYPE_INT16},
            Refused("KAVIR> SingleWrite() Error:Try to write cycle data",
                    0xF3)},
        WriteRefusalCase{"EquipmentStatus",
                         {0x01, 0xF5, KAVI_GATE_8BIT},
                         Refused("KAVIR> SingleWrite() Error:Try to write "
                                 "equipment ok",
                                 0xF5)},
        WriteRefusalCase{"Value32Bit",
                         {0x01, 0x21, KAVI_GATE_32BIT, 32, KAVI_TYPE_INT32},
                         Refused(kNo32Bit, 0x21)},
        WriteRefusalCase{"ValueBits8",
                         {0x01, 0x10, KAVI_GATE_16BIT, 8},
                         Refused(kInternal, 0x10)},
        WriteRefusalCase{"NoSlot",
                         {0x01, 0x10, KAVI_GATE_16BIT},
                         Refused(kInternal, 0x10),
                         true,
                         true},
        WriteRefusalCase{"ValueOf32BitGate",
                         {0x01, 0x21, KAVI_GATE_32BIT},
                         Refused(kNo32Bit, 0x21)},
        WriteRefusalCase{"ValueOfNoGate",
                         {0x01, 0x10, KAVI_GATE_NONE},
                         Refused(kInternal, 0x10)},
        WriteRefusalCase{"BitToStationFF", Bit(0xFF, 0x10, KAVI_GATE_16BIT, 0),
                         Refused("KAVIR> WriteParameter() Error: Writing "
                                 "special digital gates to PLC-Address 0xFF "
                                 "is not possible",
                                 0x10)},
        WriteRefusalCase{"BitOf32BitGate", Bit(0x01, 0x21, KAVI_GATE_32BIT, 0),
                         Refused(kNo32Bit, 0x21)},
        WriteRefusalCase{"BitOfNoGate", Bit(0x01, 0x10, KAVI_GATE_NONE, 0),
                         Refused(kInternal, 0x10)},
        WriteRefusalCase{"Bit8Of8Bit", Bit(0x01, 0x35, KAVI_GATE_8BIT, 8),
                         Refused(kInternal, 0x35)},
        WriteRefusalCase{"Bit16Of16Bit", Bit(0x01, 0x10, KAVI_GATE_16BIT, 16),
                         Refused(kInternal, 0x10)},
        WriteRefusalCase{"BitMinusOne", Bit(0x01, 0x10, KAVI_GATE_16BIT, -1),
                         Refused(kInternal, 0x10)}),
    CaseName<WriteRefusalCase>);

// ---- Station 0xFF: sent, never answered
// ---------------------------------------------

TEST_F(AccessTest, StationFFIsSentOnceWithoutReading) {
  SetWord(0x1234);
  IoRequest request = Request({0xFF, 0x10, KAVI_GATE_16BIT});
  ASSERT_EQ(Call(KAVI_SINGLE_WRITE, &request), 0);
  // Station 0xFF gets purge and write only: no reply is awaited, so the send alone decides
  // success.
  EXPECT_EQ(Calls(port()),
            (std::vector<PortCall>{PortCall::Purge, PortCall::Write}));
  EXPECT_EQ(port().Written(),
            std::vector<Bytes>{WriteRequest(0xFF, 0x10, {0x34, 0x12})});
  EXPECT_TRUE(Logged().empty());
}

TEST_F(AccessTest, StationFFIsSentFiveTimesWhenSendingFails) {
  SetWord(0x1234);
  // All five sends fail; each attempt still purges first, and no read is ever made.
  port().writeFailures = {kPortSystemFailed, kPortSystemFailed,
                          kPortSystemFailed, kPortSystemFailed,
                          kPortSystemFailed};
  IoRequest request = Request({0xFF, 0x10, KAVI_GATE_16BIT});

  // Five failed sends give 2, with the write summary after the ten attempt lines.
  ASSERT_EQ(Call(KAVI_SINGLE_WRITE, &request), 2);

  std::vector<LogLine> expected;
  for (int n = 1; n <= 5; ++n) {
    expected.push_back(Exchange(kNoSend));
    expected.push_back(Exchange(Numbered(kSendRetry, n)));
  }
  expected.push_back(WriteFailed(0x10)[0]);
  EXPECT_EQ(Logged(), expected);
  EXPECT_EQ(port().Written(),
            std::vector<Bytes>(5, WriteRequest(0xFF, 0x10, {0x34, 0x12})));
  EXPECT_EQ(port().Count(PortCall::Read), 0);
  EXPECT_EQ(port().Count(PortCall::Purge), 5);
}

TEST_F(AccessTest, StationFFStopsAtTheFirstSendThatWorks) {
  // The first send fails and the second goes through, ending the write with 0 after one retry
  // line.
  port().writeFailures = {kPortSystemFailed};
  SetWord(0x0001);
  IoRequest request = Request({0xFF, 0x35, KAVI_GATE_8BIT});
  ASSERT_EQ(Call(KAVI_SINGLE_WRITE, &request), 0);
  EXPECT_EQ(port().Written().size(), 2u);
  EXPECT_EQ(port().Count(PortCall::Read), 0);
  EXPECT_EQ(Logged(),
            (std::vector<LogLine>{Exchange(kNoSend),
                                  Exchange(Numbered(kSendRetry, 1))}));
}

// ---- Attempts
// ----------------------------------------------------------------------

struct WriteAttemptsCase {
  std::string name;
  std::vector<Attempt> attempts;
  // 0 on a good acknowledgement, 2 after five failed attempts, 1 on not ready.
  int32_t result;
  std::vector<LogLine> log;
};

// The send failure, then the write's numbered retry line.
std::vector<LogLine> SendFailed(int n) {
  return {Exchange(kNoSend), Exchange(Numbered(kSendRetry, n))};
}
// A failed acknowledgement: the short receiver's message, then the write's numbered retry line.
// Every write case below reads with the short receiver.
std::vector<LogLine> Retry(const char* receiver, int n) {
  return {Exchange(receiver), Exchange(Numbered(kReplyRetry, n))};
}

class WriteAttemptsTest
    : public AccessTest,
      public ::testing::WithParamInterface<WriteAttemptsCase> {};

// 0x1234 to PI 0x12 of station 1.
TEST_P(WriteAttemptsTest, RetriesAsLongAsItMakesSense) {
  const WriteAttemptsCase& c = GetParam();
  // The acknowledgements handed to Script: good, then status 0x10, 0x20 and 0x08.
  Script(c.attempts, Short(0x01, 0x00), Short(0x01, 0x10), Short(0x01, 0x20),
         Short(0x01, 0x08));
  SetWord(0x1234);
  IoRequest request = Request({0x01, 0x12, KAVI_GATE_16BIT});

  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), c.result);

  EXPECT_EQ(Logged(), c.log);
  // The same telegram every time, the input purged before each send.
  EXPECT_EQ(port().Written(),
            std::vector<Bytes>(c.attempts.size(),
                               WriteRequest(0x01, 0x12, {0x34, 0x12})));
  // One purge per attempt, failed sends included.
  EXPECT_EQ(port().Count(PortCall::Purge), static_cast<int>(c.attempts.size()));
  EXPECT_EQ(Word(), 0x1234);
}

using A = Attempt;

// The same limits as the read apply. There are up to five attempts, and 2 comes when all fail,
// with the write summary last. Not ready gives 1 at once, with kNotAble before the summary, even
// after earlier retries.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteAttemptsTest,
    ::testing::Values(
        WriteAttemptsCase{"FirstAttempt", {A::Good}, 0, {}},
        WriteAttemptsCase{
            "SendFailsThenGood", {A::SendFails, A::Good}, 0, SendFailed(1)},
        WriteAttemptsCase{"ReadCallFailsThenGood",
                          {A::ReadFails, A::Good},
                          0,
                          Retry(kShortTimeout, 1)},
        WriteAttemptsCase{
            "FourFailuresThenGood",
            {A::Silent, A::BadChecksum, A::Acknowledge, A::Transmission,
             A::Good},
            0,
            Join({Retry(kShortWrongLength, 1), Retry(kShortChecking, 2),
                  Retry(kShortAcknowledge, 3), Retry(kShortTransmission, 4)})},
        WriteAttemptsCase{
            "FiveTimeOuts",
            {A::Silent, A::Silent, A::Silent, A::Silent, A::Silent},
            2,
            Join({Retry(kShortWrongLength, 1), Retry(kShortWrongLength, 2),
                  Retry(kShortWrongLength, 3), Retry(kShortWrongLength, 4),
                  Retry(kShortWrongLength, 5), WriteFailed(0x12)})},
        WriteAttemptsCase{"MixedFailuresAllFive",
                          {A::SendFails, A::Silent, A::SendFails,
                           A::Acknowledge, A::SendFails},
                          2,
                          Join({SendFailed(1), Retry(kShortWrongLength, 2),
                                SendFailed(3), Retry(kShortAcknowledge, 4),
                                SendFailed(5), WriteFailed(0x12)})},
        WriteAttemptsCase{"NotReadyEndsAtOnce",
                          {A::NotReady},
                          1,
                          Join({{Exchange(kShortNotReady), Exchange(kNotAble)},
                                WriteFailed(0x12)})},
        WriteAttemptsCase{"NotReadyAfterRetries",
                          {A::Silent, A::SendFails, A::NotReady},
                          1,
                          Join({Retry(kShortWrongLength, 1),
                                SendFailed(2),
                                {Exchange(kShortNotReady), Exchange(kNotAble)},
                                WriteFailed(0x12)})}),
    CaseName<WriteAttemptsCase>);

// ---- Refusal by status
// -----------------------------------------------------------

class RefusalStatusTest : public AccessTest,
                          public ::testing::WithParamInterface<uint8_t> {};

// The controller refuses with 0x08, whatever else it sets: one attempt.
TEST_P(RefusalStatusTest, EndsTheWriteAfterOneAttempt) {
  // Each parameter has bit 0x08 set. Combined with 0x10, 0x20 or 0x80, refusal still wins: there
  // is no retry, and 0x88 and 0xF8 trigger no read-back.
  port().QueueReply(Short(0x01, GetParam()));
  SetWord(0x0042);
  IoRequest request = Request({0x01, 0x12, KAVI_GATE_16BIT});

  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 1);

  EXPECT_EQ(Logged(), Join({{Exchange(kShortNotReady), Exchange(kNotAble)},
                            WriteFailed(0x12)}));
  EXPECT_EQ(port().Written().size(), 1u);
}

// Each case is named Status followed by its byte in hexadecimal.
INSTANTIATE_TEST_SUITE_P(Statuses, RefusalStatusTest,
                         ::testing::Values(0x08, 0x18, 0x28, 0x38, 0x88, 0xF8),
                         [](const auto& info) {
                           return "Status" + Hex(info.param);
                         });

// ---- The controller's service request: read back and compare
// -----------------------

struct ServiceCase {
  std::string name;
  Var var;
  uint16_t value;
  Bytes readBack;  // value bytes of the read-back reply
  // 0 when the read-back matches, 1 otherwise.
  int32_t result;
};

class ServiceRequestTest : public AccessTest,
                           public ::testing::WithParamInterface<ServiceCase> {};

// Status 0x80 on the acknowledgement makes the write read the parameter back and compare it with
// what was asked. The second telegram is that read, and its value goes into the write's own slot,
// leaving the host's word unchanged.
TEST_P(ServiceRequestTest, ReadsBackAndCompares) {
  const ServiceCase& c = GetParam();
  const auto index = static_cast<uint8_t>(c.var.index);
  SetWord(c.value);
  port().QueueReply(Short(0x01, 0x80));
  port().QueueReply(ParamReply(0x01, 0x00, index, c.readBack));
  IoRequest request = Request(c.var);

  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), c.result);

  std::vector<LogLine> expected{Exchange(kServiceRequest)};
  if (c.result != 0) {
    expected.push_back(Exchange(kNotKept));
    expected.push_back(WriteFailed(c.var.index)[0]);
  }
  EXPECT_EQ(Logged(), expected);
  ASSERT_EQ(port().Written().size(), 2u);
  EXPECT_EQ(port().Written()[1], ReadRequest(0x01, index));
  // The read-back lands in the write's own slot, not the host's.
  EXPECT_EQ(Word(), c.value);
  EXPECT_EQ(memory[0], kFill);
  EXPECT_TRUE(UntouchedFrom(4));
}

// The read-back byte is widened by the host's type before comparing. With KAVI_TYPE_INT16, 0x80
// reads back as 0xFF80 and matches, while 0x85 reads back as 0xFF85, so a written 0x0085 counts as
// not kept.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRequestTest,
    ::testing::Values(
        ServiceCase{"Equal16Bit",
                    {0x01, 0x12, KAVI_GATE_16BIT},
                    0x1234,
                    {0x34, 0x12},
                    0},
        ServiceCase{"Different16Bit",
                    {0x01, 0x12, KAVI_GATE_16BIT},
                    0x1234,
                    {0x35, 0x12},
                    1},
        ServiceCase{"Equal8BitUnsigned",
                    {0x01, 0x35, KAVI_GATE_8BIT},
                    0x0085,
                    {0x85},
                    0},
        ServiceCase{"NegativeByteSigned",
                    {0x01, 0x35, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                    0xFF80,
                    {0x80},
                    0},
        // Read back unsigned it is 0x0080: not what was asked for.
        ServiceCase{"NegativeByteUnsigned",
                    {0x01, 0x35, KAVI_GATE_8BIT},
                    0xFF80,
                    {0x80},
                    1},
        ServiceCase{"LargeByteSignedReadsBackNegative",
                    {0x01, 0x35, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                    0x0085,
                    {0x85},
                    1}),
    CaseName<ServiceCase>);

// A bit write is verified against the bit, as the host's value normalised.
TEST_F(AccessTest, BitWriteIsVerifiedAgainstTheBit) {
  SetWord(2);
  port().QueueReply(ParamReply(0x01, 0x00, 0x35, {0xA0}));
  port().QueueReply(Short(0x01, 0x80));
  port().QueueReply(ParamReply(0x01, 0x00, 0x35, {0xA1}));
  IoRequest request = Request(Bit(0x01, 0x35, KAVI_GATE_8BIT, 0));

  // Host word 2 counts as set. The current 0xA0 with bit 0 set is written as 0xA1, and the
  // read-back 0xA1 has bit 0 set, so the write is kept.
  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 0);

  EXPECT_EQ(Logged(), std::vector<LogLine>{Exchange(kServiceRequest)});
  EXPECT_EQ(port().Written(),
            (std::vector<Bytes>{ReadRequest(0x01, 0x35),
                                WriteRequest(0x01, 0x35, {0xA1}),
                                ReadRequest(0x01, 0x35)}));
}

TEST_F(AccessTest, BitWriteNotKeptIsReported) {
  SetWord(1);
  port().QueueReply(ParamReply(0x01, 0x00, 0x10, {0x00, 0x00}));
  port().QueueReply(Short(0x01, 0x80));
  port().QueueReply(ParamReply(0x01, 0x00, 0x10, {0xFF, 0xF7}));
  IoRequest request = Request(Bit(0x01, 0x10, KAVI_GATE_16BIT, 11));

  // Setting bit 11 of a zero word writes 0x0800, sent as 0x00 0x08. The read-back 0xF7FF has
  // exactly that bit clear, so the write is not kept though every other bit is set.
  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 1);

  EXPECT_EQ(Logged(), Join({{Exchange(kServiceRequest), Exchange(kNotKept)},
                            WriteFailed(0x10)}));
  EXPECT_EQ(port().Written()[1], WriteRequest(0x01, 0x10, {0x00, 0x08}));
}

TEST_F(AccessTest, FailedReadBackIsReported) {
  SetWord(0x1234);
  port().QueueReply(Short(0x01, 0x80));
  IoRequest request = Request({0x01, 0x12, KAVI_GATE_16BIT});

  // No reply follows the read-back request, so the read runs all five attempts. The write then
  // logs its own read error and returns 1, not the read's 2.
  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 1);

  EXPECT_EQ(
      Logged(),
      Join({{Exchange(kServiceRequest)},
            SilentRead(0x12),
            {Exchange("KAVIR> WriteParameter() error while reading PI=12")},
            WriteFailed(0x12)}));
  EXPECT_EQ(port().Written().size(), 6u);  // the write, five reads
}

// ---- The read of the current value fails
// ---------------------------------------------

TEST_F(AccessTest, BitWriteWithoutCurrentValueSendsNothing) {
  SetWord(1);
  IoRequest request = Request(Bit(0x01, 0x10, KAVI_GATE_16BIT, 3));

  // With no current value the merge cannot be made, so nothing is written; the read's 2 is
  // returned and named in the log as rc=2.
  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 2);

  EXPECT_EQ(Logged(),
            Join({SilentRead(0x10),
                  {Exchange("KAVIR> WriteParameter() error SingleRead() for "
                            "spec. dig. gate, rc=2")},
                  WriteFailed(0x10)}));
  // Only the five read requests reach the line.
  EXPECT_EQ(port().Written(), std::vector<Bytes>(5, ReadRequest(0x01, 0x10)));
}

TEST_F(AccessTest, BitWriteRefusedReadPassesItsResultOn) {
  SetWord(1);
  port().QueueReply(ParamReply(0x01, 0x08, 0x10, {0x00, 0x00}));
  IoRequest request = Request(Bit(0x01, 0x10, KAVI_GATE_16BIT, 3));

  // Status 0x08 on the read's reply refuses it at once, and its 1 becomes the write's result.
  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 1);

  EXPECT_EQ(Logged(),
            Join({{Exchange(kLongNotReady),
                   Exchange("KAVIR> Read() error reading reply")},
                  ReadFailed(0x10),
                  {Exchange("KAVIR> WriteParameter() error SingleRead() for "
                            "spec. dig. gate, rc=1")},
                  WriteFailed(0x10)}));
  // Only the read request was sent; the merged write never goes out.
  EXPECT_EQ(port().Written().size(), 1u);
}

// ---- Reset
// ----------------------------------------------------------------------

struct ResetCase {
  std::string name;
  uint8_t station;
  // The expected short telegram. Its sum wraps for 0xFF: 0xFF+0x09 = 0x108 leaves 0x08, while
  // station 1 gives 0x0A.
  Bytes telegram;
};

class ResetTest : public AccessTest,
                  public ::testing::WithParamInterface<ResetCase> {};

// A reset (PI 0xF4) needs no value and gets one bare write, with no purge before it and no read
// after. The queued reply therefore stays unread.
TEST_P(ResetTest, SendsOneTelegramWithoutPurgeOrReply) {
  const ResetCase& c = GetParam();
  port().QueueReply(Short(c.station, 0x00));  // left on the line
  IoRequest request = Request({c.station, 0xF4, KAVI_GATE_8BIT});
  request.value = nullptr;  // a reset has no value

  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 0);

  EXPECT_EQ(Calls(port()), std::vector<PortCall>{PortCall::Write});
  EXPECT_EQ(port().Written(), std::vector<Bytes>{c.telegram});
  EXPECT_TRUE(Logged().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stations, ResetTest,
    ::testing::Values(
        ResetCase{"Station01", 0x01, {0x10, 0x01, 0x09, 0x0A, 0x16}},
        ResetCase{"StationFF", 0xFF, {0x10, 0xFF, 0x09, 0x08, 0x16}}),
    CaseName<ResetCase>);

TEST_F(AccessTest, FailedResetIsNotRepeated) {
  // Two failures are queued, but only the first is ever met.
  port().writeFailures = {kPortSystemFailed, kPortSystemFailed};
  IoRequest request = Request({0x01, 0xF4, KAVI_GATE_8BIT});

  // One failed send ends the reset with 2 and the reset's own message, without a retry.
  EXPECT_EQ(Call(KAVI_SINGLE_WRITE, &request), 2);

  EXPECT_EQ(Logged(),
            Join({{Exchange(kNoSend),
                   Exchange("KAVIR> ResetEquipment() error sending request")},
                  WriteFailed(0xF4)}));
  EXPECT_EQ(Calls(port()), std::vector<PortCall>{PortCall::Write});
}

}  // namespace
}  // namespace kavi::testing

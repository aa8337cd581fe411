/*
 * Drives the driver's read commands through the AccessTest fixture. Each test queues controller
 * replies on a scripted port, builds an IoRequest from a Var, and calls KAVI_SINGLE_READ or
 * KAVI_BLOCK_READ. It then checks three things together: the telegrams written, the log lines, and
 * which bytes of the host's value slot changed. Parameterised tables cover the kinds of value a
 * single read stores, the four-word block of cycle values, requests refused before any port call,
 * and the retry loop of up to five attempts. The last tests call StoreSingleData, StoreBlockData
 * and Read directly, to reach inputs the commands never pass on.
 */
#include "access/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_fixture.h"
#include "driver_messages.h"

namespace kavi::testing {
namespace {

using namespace msg;  // the driver's messages, written out apart
// Binds the shared name to the read's own send-retry text, so SendFailed below builds the expected
// line for each attempt whose send failed.
constexpr const char* kSendRetry = kReadSendRetry;
// The refusal cases expect this text under Setup, for single and block reads of station 0xFF
// alike.
constexpr const char* kStation0xFF = kReadStationFF;

// The one-line summary SingleRead logs after it gives up on a parameter. It comes after the lines
// of the failing step, so tests take element [0] to splice it into their own lists; BlockRead logs
// no such line.
std::vector<LogLine> ReadFailed(int32_t index) {
  return {Exchange("KAVIR> SingleRead() error while reading PI=" + Hex(index))};
}

// ---- One read of every kind
// --------------------------------------------------

struct ReadCase {
  std::string name;
  // Station, index and gate width, then optionally a width in bits and the host's data type; the
  // Bit helper builds the bit form.
  Var var;
  Bytes request;  // what goes on the line
  // Queued on the port before the call and consumed by the read's receiver.
  Bytes reply;
  int32_t slotOffset;  // 2: the 16-bit word, 0: the 32-bit word
  // Compared with Word() at offset 2 or with Dword() at offset 0, as slotOffset selects.
  uint32_t stored;
};

class ReadKindTest : public AccessTest,
                     public ::testing::WithParamInterface<ReadCase> {};

// One good exchange must end with result 0, exactly the request telegram on the line, and no log.
// Only the bytes the value occupies may change: for a 16-bit store, bytes 0 and 1 keep kFill; for
// a 32-bit store, bytes 0 to 3 hold the dword; everything from byte 4 on stays as filled.
TEST_P(ReadKindTest, SendsTheRequestAndStoresTheValue) {
  const ReadCase& c = GetParam();
  port().QueueReply(c.reply);
  IoRequest request = Request(c.var);

  // The log is printed on failure because a refused read states its reason only there.
  ASSERT_EQ(Call(KAVI_SINGLE_READ, &request), 0)
      << ::testing::PrintToString(Logged());

  EXPECT_EQ(port().Written(), std::vector<Bytes>{c.request});
  EXPECT_TRUE(Logged().empty()) << ::testing::PrintToString(Logged());
  if (c.slotOffset == 2) {
    EXPECT_EQ(Word(), c.stored);
    EXPECT_EQ(memory[0], kFill);
    EXPECT_EQ(memory[1], kFill);
  } else {
    EXPECT_EQ(Dword(), c.stored);
  }
  EXPECT_TRUE(UntouchedFrom(4));
}

// F0 0x1234, F1 0x5678, F2 0x9C, F3 0x4321.
const Bytes kCycleValues = {0x34, 0x12, 0x78, 0x56, 0x9C, 0x21, 0x43};

// In each frame the byte before the closing 0x16 is the low byte of the body's sum. For Param16Bit
// the request gives 0x01+0x89+0x10+0x01+0x01+0x00 = 0x9C and the reply gives
// 0x01+0x00+0x10+0x01+0x01+0x00+0x34+0x12 = 0x59; the repeated length bytes 6 and 8 count those
// body bytes. PI 0x35 has no 0x01 0x01 0x00 group, so its length is 3. Widening follows the host's
// type: an 8-bit 0x85 is stored as 0x0085 by default and as 0xFF85 with KAVI_TYPE_INT16. Bit 9 of
// 0x0200 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadKindTest,
    ::testing::Values(
        ReadCase{"Param16Bit",
                 {0x01, 0x10, KAVI_GATE_16BIT},
                 {0x68, 0x06, 0x06, 0x68, 0x01, 0x89, 0x10, 0x01, 0x01, 0x00,
                  0x9C, 0x16},
                 {0x68, 0x08, 0x08, 0x68, 0x01, 0x00, 0x10, 0x01, 0x01, 0x00,
                  0x34, 0x12, 0x59, 0x16},
                 2,
                 0x1234},
        ReadCase{"Param16BitSignedStaysAsItCame",
                 {0x01, 0x10, KAVI_GATE_16BIT, 16, KAVI_TYPE_INT16},
                 ReadRequest(0x01, 0x10),
                 ParamReply(0x01, 0x00, 0x10, {0x85, 0x80}),
                 2,
                 0x8085},
        ReadCase{"Param8BitZeroExtended",
                 {0x01, 0x35, KAVI_GATE_8BIT},
                 {0x68, 0x03, 0x03, 0x68, 0x01, 0x89, 0x35, 0xBF, 0x16},
                 ParamReply(0x01, 0x00, 0x35, {0x85}),
                 2,
                 0x0085},
        ReadCase{"Param8BitSignExtended",
                 {0x01, 0x35, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                 ReadRequest(0x01, 0x35),
                 ParamReply(0x01, 0x00, 0x35, {0x85}),
                 2,
                 0xFF85},
        ReadCase{"Param8BitSignedPositive",
                 {0x01, 0x35, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                 ReadRequest(0x01, 0x35),
                 ParamReply(0x01, 0x00, 0x35, {0x7F}),
                 2,
                 0x007F},
        ReadCase{"Param8BitWithExtensionFromByte10",
                 {0x02, 0x0D, KAVI_GATE_8BIT},
                 ReadRequest(0x02, 0x0D),
                 ParamReply(0x02, 0x00, 0x0D, {0xF0}),
                 2,
                 0x00F0},
        ReadCase{"Param16BitWithoutExtensionFromByte7",
                 {0x01, 0x33, KAVI_GATE_16BIT},
                 ReadRequest(0x01, 0x33),
                 ParamReply(0x01, 0x00, 0x33, {0xCD, 0xAB}),
                 2,
                 0xABCD},
        ReadCase{"Index45FromByte10",
                 {0x01, 0x45, KAVI_GATE_16BIT},
                 ReadRequest(0x01, 0x45),
                 ParamReply(0x01, 0x00, 0x45, {0x01, 0x02}),
                 2,
                 0x0201},
        ReadCase{"Index2FFromByte10",
                 {0x01, 0x2F, KAVI_GATE_16BIT},
                 ReadRequest(0x01, 0x2F),
                 ParamReply(0x01, 0x00, 0x2F, {0x03, 0x04}),
                 2,
                 0x0403},
        ReadCase{"Param32Bit",
                 {0x01, 0x21, KAVI_GATE_32BIT, 32, KAVI_TYPE_INT32},
                 ReadRequest(0x01, 0x21),
                 ParamReply(0x01, 0x00, 0x21, {0x40, 0xE2, 0x01, 0x00}),
                 0,
                 123456},
        ReadCase{"Param32BitWithoutExtension",
                 {0x01, 0x3A, KAVI_GATE_32BIT, 32, KAVI_TYPE_INT32},
                 ReadRequest(0x01, 0x3A),
                 ParamReply(0x01, 0x00, 0x3A, {0xFE, 0xFF, 0xFF, 0xFF}),
                 0,
                 0xFFFFFFFEu},
        ReadCase{"BitOf8BitSet", Bit(0x01, 0x35, KAVI_GATE_8BIT, 7),
                 ReadRequest(0x01, 0x35), ParamReply(0x01, 0x00, 0x35, {0x80}),
                 2, 1},
        ReadCase{"BitOf8BitClear", Bit(0x01, 0x35, KAVI_GATE_8BIT, 6),
                 ReadRequest(0x01, 0x35), ParamReply(0x01, 0x00, 0x35, {0xBF}),
                 2, 0},
        ReadCase{"BitOf16BitSet", Bit(0x01, 0x10, KAVI_GATE_16BIT, 9),
                 ReadRequest(0x01, 0x10),
                 ParamReply(0x01, 0x00, 0x10, {0x00, 0x02}), 2, 1},
        ReadCase{"BitOf16BitClear", Bit(0x01, 0x10, KAVI_GATE_16BIT, 8),
                 ReadRequest(0x01, 0x10),
                 ParamReply(0x01, 0x00, 0x10, {0x00, 0x02}), 2, 0},
        ReadCase{"BitOf32BitTop", Bit(0x01, 0x21, KAVI_GATE_32BIT, 31),
                 ReadRequest(0x01, 0x21),
                 ParamReply(0x01, 0x00, 0x21, {0x00, 0x00, 0x00, 0x80}), 0, 1},
        ReadCase{"BitOf32BitClear", Bit(0x01, 0x21, KAVI_GATE_32BIT, 0),
                 ReadRequest(0x01, 0x21),
                 ParamReply(0x01, 0x00, 0x21, {0xFE, 0xFF, 0xFF, 0xFF}), 0, 0},
        ReadCase{"CycleValueF0",
                 {0x0A, 0xF0, KAVI_GATE_16BIT, 16, KAVI_TYPE_INT16},
                 {0x10, 0x0A, 0x89, 0x93, 0x16},
                 CycleReply(0x0A, 0x00, kCycleValues),
                 2,
                 0x1234},
        ReadCase{"CycleValueF1",
                 {0x0A, 0xF1, KAVI_GATE_16BIT, 16, KAVI_TYPE_INT16},
                 Short(0x0A, 0x89),
                 CycleReply(0x0A, 0x00, kCycleValues),
                 2,
                 0x5678},
        ReadCase{"CycleValueF2OneByteSignExtended",
                 {0x0A, 0xF2, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                 Short(0x0A, 0x89),
                 CycleReply(0x0A, 0x00, kCycleValues),
                 2,
                 0xFF9C},
        ReadCase{"CycleValueF3",
                 {0x0A, 0xF3, KAVI_GATE_16BIT, 16, KAVI_TYPE_INT16},
                 Short(0x0A, 0x89),
                 CycleReply(0x0A, 0x00, kCycleValues),
                 2,
                 0x4321},
        ReadCase{"StatusF5",
                 {0x05, 0xF5, KAVI_GATE_8BIT},
                 {0x10, 0x05, 0x29, 0x2E, 0x16},
                 Short(0x05, 0x00),
                 2,
                 0x0000},
        // The status byte is the value: its bits are not judged.
        ReadCase{"StatusF5NotReadyBitIsAValue",
                 {0x05, 0xF5, KAVI_GATE_8BIT},
                 Short(0x05, 0x29),
                 Short(0x05, 0x08),
                 2,
                 0x0008},
        ReadCase{"StatusF5AcknowledgeBitIsAValue",
                 {0x05, 0xF5, KAVI_GATE_8BIT},
                 Short(0x05, 0x29),
                 Short(0x05, 0x10),
                 2,
                 0x0010},
        ReadCase{"StatusF5TransmissionBitIsAValue",
                 {0x05, 0xF5, KAVI_GATE_8BIT},
                 Short(0x05, 0x29),
                 Short(0x05, 0x20),
                 2,
                 0x0020},
        ReadCase{"StatusF5ServiceRequestIsAValue",
                 {0x05, 0xF5, KAVI_GATE_8BIT},
                 Short(0x05, 0x29),
                 Short(0x05, 0x88),
                 2,
                 0x0088},
        ReadCase{"StatusF5Signed",
                 {0x05, 0xF5, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                 Short(0x05, 0x29),
                 Short(0x05, 0x88),
                 2,
                 0xFF88},
        ReadCase{"StatusF5Bit", Bit(0x05, 0xF5, KAVI_GATE_8BIT, 3),
                 Short(0x05, 0x29), Short(0x05, 0x08), 2, 1}),
    CaseName<ReadCase>);

// ---- The block of cycle values
// -------------------------------------------------

struct BlockCase {
  std::string name;
  int32_t index;  // the same exchange for any of F0 to F3
  Bytes values;
  // Expected words for F0, F1, F2 and F3 in that order, whichever of them the request names.
  uint16_t stored[4];
};

class BlockReadTest : public AccessTest,
                      public ::testing::WithParamInterface<BlockCase> {};

// A block read sends one short request, Short(0x01, 0x89), and fills four consecutive 16-bit words
// of the slot from the seven value bytes. Bytes from 8 on, past the four words, must stay filled.
TEST_P(BlockReadTest, StoresFourWords) {
  const BlockCase& c = GetParam();
  port().QueueReply(CycleReply(0x01, 0x00, c.values));
  IoRequest request = Request({0x01, c.index, KAVI_GATE_16BIT});

  ASSERT_EQ(Call(KAVI_BLOCK_READ, &request), 0)
      << ::testing::PrintToString(Logged());

  EXPECT_EQ(port().Written(), std::vector<Bytes>{Short(0x01, 0x89)});
  EXPECT_TRUE(Logged().empty());
  // The streamed index names the word that mismatched.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(BlockWord(i), c.stored[i]) << i;
  EXPECT_TRUE(UntouchedFrom(8));
}

// F2 is one byte widened with its sign: 0x9C becomes 0xFF9C, while 0x7F stays 0x007F. The other
// three are two bytes each, low byte first, so 0xFF 0xFF gives 0xFFFF and 0x01 0x00 gives 0x0001.
// Starting at F3 changes nothing, because the words still land in F0 to F3 order.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockReadTest,
    ::testing::Values(BlockCase{"F2Negative",
                                0xF0,
                                kCycleValues,
                                {0x1234, 0x5678, 0xFF9C, 0x4321}},
                      BlockCase{"F2Positive",
                                0xF0,
                                {0xFF, 0xFF, 0x00, 0x80, 0x7F, 0x01, 0x00},
                                {0xFFFF, 0x8000, 0x007F, 0x0001}},
                      BlockCase{"BeginningAtF3",
                                0xF3,
                                kCycleValues,
                                {0x1234, 0x5678, 0xFF9C, 0x4321}}),
    CaseName<BlockCase>);

// The host's dataType has no say over F2 in a block.
TEST_F(AccessTest, BlockReadSignExtendsF2WhateverTheDataType) {
  port().QueueReply(CycleReply(0x01, 0x00, kCycleValues));
  IoRequest request = Request({0x01, 0xF0, KAVI_GATE_16BIT});
  request.dataType = KAVI_TYPE_UINT16;
  ASSERT_EQ(Call(KAVI_BLOCK_READ, &request), 0);
  // 0x9C is widened with its sign even though the host asked for KAVI_TYPE_UINT16.
  EXPECT_EQ(BlockWord(2), 0xFF9C);
}

// ---- Refused before the line is touched
// ----------------------------------------

struct RefusalCase {
  std::string name;
  uint32_t command;
  Var var;
  std::vector<LogLine> log;
  // Most refusals return 1; reading reset only warns and returns 0.
  int32_t result = 1;
  // False makes the test cold-start the fixture with a closed port first.
  bool portOpen = true;
  // True replaces the host's slot pointer with nullptr.
  bool nullValue = false;
};

class ReadRefusalTest : public AccessTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

// Whatever the reason, a refusal must leave the port without a single event (no purge, write or
// read) and the slot untouched; only the expected log lines appear.
TEST_P(ReadRefusalTest, SendsNothingAndLeavesTheSlot) {
  const RefusalCase& c = GetParam();
  if (!c.portOpen) {
    // The cold start itself must succeed, or the case would be testing a failed start instead of a
    // closed port.
    ASSERT_EQ(ColdStartWithPort(false), 0);
  }
  IoRequest request = Request(c.var);
  if (c.nullValue) request.value = nullptr;

  EXPECT_EQ(Call(c.command, &request), c.result);

  EXPECT_EQ(Logged(), c.log);
  EXPECT_TRUE(port().events.empty());
  EXPECT_TRUE(Untouched());
}

// The plain 16-bit parameter that several cases reuse.
const Var k10 = {0x01, 0x10, KAVI_GATE_16BIT};

// A closed port and station 0xFF are reported under Setup alone. A single read of reset (PI 0xF4)
// warns and still returns 0. A block read of anything but a cycle value (reset, status or a
// parameter) is an internal error, and so is a block read with no slot. None of these lines is
// followed by the single read's summary.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReadRefusalTest,
    ::testing::Values(
        RefusalCase{"SingleReadPortClosed",
                    KAVI_SINGLE_READ,
                    k10,
                    {Setup("KAVIR> SingleRead() com-port is not open")},
                    1,
                    false},
        RefusalCase{"BlockReadPortClosed",
                    KAVI_BLOCK_READ,
                    {0x01, 0xF0, KAVI_GATE_16BIT},
                    {Setup("KAVIR> BlockRead() com-port is not open")},
                    1,
                    false},
        RefusalCase{"SingleReadStationFF",
                    KAVI_SINGLE_READ,
                    {0xFF, 0x10, KAVI_GATE_16BIT},
                    {Setup(kStation0xFF)}},
        RefusalCase{"BlockReadStationFF",
                    KAVI_BLOCK_READ,
                    {0xFF, 0xF0, KAVI_GATE_16BIT},
                    {Setup(kStation0xFF)}},
        RefusalCase{
            "ResetIsNotRead",
            KAVI_SINGLE_READ,
            {0x01, 0xF4, KAVI_GATE_8BIT},
            {Exchange("KAVIR> Single Read() Warning:Try to read reset")},
            0},
        RefusalCase{"BlockOfReset",
                    KAVI_BLOCK_READ,
                    {0x01, 0xF4, KAVI_GATE_16BIT},
                    {Exchange("KAVIR> BlockRead() Internal error")}},
        RefusalCase{"BlockOfStatus",
                    KAVI_BLOCK_READ,
                    {0x01, 0xF5, KAVI_GATE_16BIT},
                    {Exchange("KAVIR> BlockRead() Internal error")}},
        RefusalCase{"BlockOfParameter",
                    KAVI_BLOCK_READ,
                    k10,
                    {Exchange("KAVIR> BlockRead() Internal error")}},
        RefusalCase{"BlockWithoutSlot",
                    KAVI_BLOCK_READ,
                    {0x01, 0xF0, KAVI_GATE_16BIT},
                    {Exchange(kReadInternal)},
                    1,
                    true,
                    true}),
    CaseName<RefusalCase>);

// What the parser never produces: refused, the read's summary after it.
INSTANTIATE_TEST_SUITE_P(
    HostInput, ReadRefusalTest,
    ::testing::Values(
        RefusalCase{"NoSlot",
                    KAVI_SINGLE_READ,
                    k10,
                    {Exchange(kReadInternal), ReadFailed(0x10)[0]},
                    1,
                    true,
                    true},
        RefusalCase{"Bit8Of8Bit",
                    KAVI_SINGLE_READ,
                    Bit(0x01, 0x35, KAVI_GATE_8BIT, 8),
                    {Exchange(kStoreInternal), ReadFailed(0x35)[0]}},
        RefusalCase{"Bit16Of16Bit",
                    KAVI_SINGLE_READ,
                    Bit(0x01, 0x10, KAVI_GATE_16BIT, 16),
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"Bit32Of32Bit",
                    KAVI_SINGLE_READ,
                    Bit(0x01, 0x21, KAVI_GATE_32BIT, 32),
                    {Exchange(kStoreInternal), ReadFailed(0x21)[0]}},
        RefusalCase{"BitMinusOne",
                    KAVI_SINGLE_READ,
                    Bit(0x01, 0x10, KAVI_GATE_16BIT, -1),
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"BitOfNoGate",
                    KAVI_SINGLE_READ,
                    Bit(0x01, 0x10, KAVI_GATE_NONE, 0),
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"ValueBits8",
                    KAVI_SINGLE_READ,
                    {0x01, 0x10, KAVI_GATE_16BIT, 8},
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"ValueBits0",
                    KAVI_SINGLE_READ,
                    {0x01, 0x10, KAVI_GATE_16BIT, 0},
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"GateWidth0",
                    KAVI_SINGLE_READ,
                    {0x01, 0x10, KAVI_GATE_NONE},
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"GateWidth4",
                    KAVI_SINGLE_READ,
                    {0x01, 0x10, 4},
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"Value16BitsOf32BitGate",
                    KAVI_SINGLE_READ,
                    {0x01, 0x21, KAVI_GATE_32BIT},
                    {Exchange(kStoreInternal), ReadFailed(0x21)[0]}},
        RefusalCase{"Value32BitsOf16BitGate",
                    KAVI_SINGLE_READ,
                    {0x01, 0x10, KAVI_GATE_16BIT, 32, KAVI_TYPE_INT32},
                    {Exchange(kStoreInternal), ReadFailed(0x10)[0]}},
        RefusalCase{"StatusAs16Bits",
                    KAVI_SINGLE_READ,
                    {0x05, 0xF5, KAVI_GATE_16BIT},
                    {Exchange(kReadInternal), ReadFailed(0xF5)[0]}},
        RefusalCase{"F2As16Bits",
                    KAVI_SINGLE_READ,
                    {0x01, 0xF2, KAVI_GATE_16BIT, 16, KAVI_TYPE_INT16},
                    {Exchange(kReadInternal), ReadFailed(0xF2)[0]}},
        RefusalCase{"F0As8Bits",
                    KAVI_SINGLE_READ,
                    {0x01, 0xF0, KAVI_GATE_8BIT, 16, KAVI_TYPE_INT16},
                    {Exchange(kReadInternal), ReadFailed(0xF0)[0]}}),
    CaseName<RefusalCase>);

// ---- Attempts
// ------------------------------------------------------------------

struct AttemptsCase {
  std::string name;
  std::vector<Attempt> attempts;
  // 0 after a good attempt, 2 when all five attempts are used up, 1 when the controller answers
  // not ready.
  int32_t result;
  std::vector<LogLine> log;
};

// The messages of the attempt numbered n, by what it met.
std::vector<LogLine> SendFailed(int n) {
  // The send failure is logged first, then the retry line carrying this attempt's number.
  return {Exchange(kNoSend), Exchange(Numbered(kSendRetry, n))};
}
// A failed receive logs the receiver's own message, then the read's numbered retry line.
std::vector<LogLine> Retry(const char* receiver, int n) {
  return {Exchange(receiver), Exchange(Numbered(kReadRetry, n))};
}
// No reply at all shows up as the long receiver's wrong-length message.
std::vector<LogLine> NoReply(int n) { return Retry(kLongWrongLength, n); }

class ReadAttemptsTest : public AccessTest,
                         public ::testing::WithParamInterface<AttemptsCase> {};

// A 16-bit parameter: PI 0x12 of station 1, value 0x1234.
TEST_P(ReadAttemptsTest, RetriesAsLongAsItMakesSense) {
  const AttemptsCase& c = GetParam();
  // Four replies differing only in the status byte, handed to Script in the order of the status
  // bits the StatusF5 rows name: none, then 0x10, 0x20 and 0x08.
  const auto reply = [](uint8_t status) {
    return ParamReply(0x01, status, 0x12, {0x34, 0x12});
  };
  Script(c.attempts, reply(0x00), reply(0x10), reply(0x20), reply(0x08));
  IoRequest request = Request({0x01, 0x12, KAVI_GATE_16BIT});

  EXPECT_EQ(Call(KAVI_SINGLE_READ, &request), c.result);

  EXPECT_EQ(Logged(), c.log);
  // The same request in every attempt, the input purged before each send.
  const std::vector<Bytes> sent(c.attempts.size(), ReadRequest(0x01, 0x12));
  EXPECT_EQ(port().Written(), sent);
  std::vector<PortCall> purgeThenWrite;
  // Reads vary with what an attempt met, so they are dropped; only the purge and write order is
  // compared, with one purge before every write.
  for (const PortCall call : Calls(port())) {
    if (call != PortCall::Read) purgeThenWrite.push_back(call);
  }
  std::vector<PortCall> expected;
  for (size_t i = 0; i < c.attempts.size(); ++i) {
    expected.insert(expected.end(), {PortCall::Purge, PortCall::Write});
  }
  EXPECT_EQ(purgeThenWrite, expected);
  // Only a successful read stores; a failed one leaves the whole slot as filled.
  if (c.result == 0) {
    EXPECT_EQ(Word(), 0x1234);
    EXPECT_EQ(memory[0], kFill);
    EXPECT_EQ(memory[1], kFill);
    EXPECT_TRUE(UntouchedFrom(4));
  } else {
    EXPECT_TRUE(Untouched());
  }
}

using A = Attempt;

// Send failures, silence, bad checksums and the acknowledge or transmission status each use up one
// of five attempts. Four of them in a row can still end in success, while five end with 2 and the
// summary. A not-ready status ends the read at once with 1, whatever came before, and logs the
// read's failure line before the summary.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadAttemptsTest,
    ::testing::Values(
        AttemptsCase{"FirstAttempt", {A::Good}, 0, {}},
        AttemptsCase{
            "SendFailsThenGood", {A::SendFails, A::Good}, 0, SendFailed(1)},
        AttemptsCase{"ReadCallFailsThenGood",
                     {A::ReadFails, A::Good},
                     0,
                     Retry(kLongTimeout, 1)},
        AttemptsCase{
            "FourFailuresThenGood",
            {A::Silent, A::BadChecksum, A::Acknowledge, A::Transmission,
             A::Good},
            0,
            Join({NoReply(1), Retry(kLongChecking, 2),
                  Retry(kLongAcknowledge, 3), Retry(kLongTransmission, 4)})},
        AttemptsCase{"SilentController",
                     {A::Silent, A::Silent, A::Silent, A::Silent, A::Silent},
                     2,
                     Join({NoReply(1), NoReply(2), NoReply(3), NoReply(4),
                           NoReply(5), ReadFailed(0x12)})},
        AttemptsCase{"SendNeverWorks",
                     {A::SendFails, A::SendFails, A::SendFails, A::SendFails,
                      A::SendFails},
                     2,
                     Join({SendFailed(1), SendFailed(2), SendFailed(3),
                           SendFailed(4), SendFailed(5), ReadFailed(0x12)})},
        AttemptsCase{"MixedFailuresAllFive",
                     {A::SendFails, A::Silent, A::SendFails, A::BadChecksum,
                      A::Acknowledge},
                     2,
                     Join({SendFailed(1), NoReply(2), SendFailed(3),
                           Retry(kLongChecking, 4), Retry(kLongAcknowledge, 5),
                           ReadFailed(0x12)})},
        AttemptsCase{"NotReadyEndsAtOnce",
                     {A::NotReady},
                     1,
                     Join({{Exchange(kLongNotReady), Exchange(kReadFailed)},
                           ReadFailed(0x12)})},
        AttemptsCase{"NotReadyAfterRetries",
                     {A::Silent, A::SendFails, A::NotReady},
                     1,
                     Join({NoReply(1),
                           SendFailed(2),
                           {Exchange(kLongNotReady), Exchange(kReadFailed)},
                           ReadFailed(0x12)})},
        AttemptsCase{"GoodInTheLastAttempt",
                     {A::Silent, A::Silent, A::Silent, A::Silent, A::Good},
                     0,
                     Join({NoReply(1), NoReply(2), NoReply(3), NoReply(4)})}),
    CaseName<AttemptsCase>);

// Per attempt on the port layer: one purge, one write, two reads.
TEST_F(AccessTest, SixteenBitReadMakesOnePurgeOneWriteTwoReadsPerAttempt) {
  const Bytes good = ParamReply(0x01, 0x00, 0x10, {0x34, 0x12});
  // The transmission and not-ready slots get good replies; this script never reaches them.
  Script({A::BadChecksum, A::Acknowledge, A::Good}, good,
         ParamReply(0x01, 0x10, 0x10, {0x34, 0x12}), good, good);
  IoRequest request = Request(k10);

  ASSERT_EQ(Call(KAVI_SINGLE_READ, &request), 0);

  std::vector<PortCall> expected;
  // Three attempts, each with exactly two reads on the port, including those that met a bad
  // checksum or the acknowledge status.
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {PortCall::Purge, PortCall::Write,
                                     PortCall::Read, PortCall::Read});
  }
  EXPECT_EQ(Calls(port()), expected);
  // Every port call goes through the handle stored in the block.
  for (const PortEvent& event : port().events) {
    EXPECT_EQ(event.handle, block.portHandle);
  }
}

// The status read uses the short receiver; a silent one still retries.
TEST_F(AccessTest, SilentStatusReadRetriesWithTheShortReceiver) {
  // No reply is queued, so all five attempts go silent and the read gives up with 2.
  IoRequest request = Request({0x05, 0xF5, KAVI_GATE_8BIT});
  ASSERT_EQ(Call(KAVI_SINGLE_READ, &request), 2);
  std::vector<LogLine> expected;
  for (int n = 1; n <= 5; ++n) {
    // The short receiver's wrong-length line, not the long one, shows that a status read waits for
    // a short frame.
    const auto lines = Retry(kShortWrongLength, n);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  expected.push_back(ReadFailed(0xF5)[0]);
  EXPECT_EQ(Logged(), expected);
  // Each attempt resends the same short request, with 0x29 where a cycle request has 0x89.
  EXPECT_EQ(port().Written(), std::vector<Bytes>(5, Short(0x05, 0x29)));
  EXPECT_TRUE(Untouched());
}

// A cycle value refused by the controller: exactly one request.
TEST_F(AccessTest, CycleValueNotReadyEndsAfterOneRequest) {
  // Status 0x08 in the cycle reply makes the controller's refusal end the read.
  port().QueueReply(CycleReply(0x01, 0x08, kCycleValues));
  IoRequest request = Request({0x01, 0xF1, KAVI_GATE_16BIT, 16, 1});
  EXPECT_EQ(Call(KAVI_SINGLE_READ, &request), 1);
  EXPECT_EQ(Logged(), Join({{Exchange(kLongNotReady), Exchange(kReadFailed)},
                            ReadFailed(0xF1)}));
  // A single write shows the refusal was not retried.
  EXPECT_EQ(port().Written().size(), 1u);
  EXPECT_TRUE(Untouched());
}

// BlockRead has no summary of its own.
TEST_F(AccessTest, SilentBlockReadLogsOnlyTheAttempts) {
  IoRequest request = Request({0x01, 0xF0, KAVI_GATE_16BIT});
  // Five silent attempts give 2, as they do for a single read.
  ASSERT_EQ(Call(KAVI_BLOCK_READ, &request), 2);
  EXPECT_EQ(Logged(),
            Join({NoReply(1), NoReply(2), NoReply(3), NoReply(4), NoReply(5)}));
  EXPECT_TRUE(Untouched());
}

// ---- The stores on their own
// ---------------------------------------------------

struct StoreRefusalCase {
  std::string name;
  Var var;
  // Where in the receive buffer the value's first byte is taken from.
  int32_t position;
  bool nullValue = false;
};

class StoreRefusalTest
    : public AccessTest,
      public ::testing::WithParamInterface<StoreRefusalCase> {};

// StoreSingleData checks its own inputs: each case returns 1, logs kStoreInternal once, and writes
// nothing to the slot.
TEST_P(StoreRefusalTest, StoresNothing) {
  const StoreRefusalCase& c = GetParam();
  IoRequest request = Request(c.var);
  if (c.nullValue) request.value = nullptr;
  EXPECT_EQ(StoreSingleData(request, block.rxBuffer, c.position), 1);
  EXPECT_EQ(Logged(), std::vector<LogLine>{Exchange(kStoreInternal)});
  EXPECT_TRUE(Untouched());
}

// A gate width of 5 and a value width of 2 are both refused. Position KAVI_RX_BUFFER_SIZE - 3
// leaves only three bytes for a four-byte value, and a negative position is refused before any
// byte is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreRefusalTest,
    ::testing::Values(
        StoreRefusalCase{"ValueBits2", {1, 0x10, KAVI_GATE_16BIT, 2}, 10},
        StoreRefusalCase{"BitOfGateWidth5", Bit(1, 0x10, 5, 0), 10},
        StoreRefusalCase{"BitBeyondWidth", Bit(1, 0x10, KAVI_GATE_8BIT, 8), 10},
        StoreRefusalCase{"NoSlot", {1, 0x10, KAVI_GATE_16BIT}, 10, true},
        StoreRefusalCase{"NegativePosition", {1, 0x10, KAVI_GATE_16BIT}, -1},
        StoreRefusalCase{"PastTheBuffer",
                         {1, 0x21, KAVI_GATE_32BIT, 32, KAVI_TYPE_INT32},
                         KAVI_RX_BUFFER_SIZE - 3}),
    CaseName<StoreRefusalCase>);

TEST_F(AccessTest, StoreSingleDataTakesTheLastBytesOfTheBuffer) {
  IoRequest request = Request({1, 0x21, KAVI_GATE_32BIT, 32, KAVI_TYPE_INT32});
  const uint8_t last[4] = {0x78, 0x56, 0x34, 0x12};
  // The four bytes are placed at the very end of the buffer.
  std::memcpy(&block.rxBuffer[KAVI_RX_BUFFER_SIZE - 4], last, 4);
  EXPECT_EQ(StoreSingleData(request, block.rxBuffer, KAVI_RX_BUFFER_SIZE - 4),
            0);
  // 0x78 0x56 0x34 0x12 read low byte first give 0x12345678, so KAVI_RX_BUFFER_SIZE - 4 is still a
  // legal position.
  EXPECT_EQ(Dword(), 0x12345678u);
}

TEST_F(AccessTest, StoreBlockDataRefusesWhatDoesNotFit) {
  IoRequest request = Request({1, 0xF0, KAVI_GATE_16BIT});
  // Only six bytes remain from this position, too few for the block's values.
  EXPECT_EQ(StoreBlockData(request, block.rxBuffer, KAVI_RX_BUFFER_SIZE - 6),
            1);
  request.value = nullptr;
  // At position 6 the bytes fit, so the missing slot alone refuses this call.
  EXPECT_EQ(StoreBlockData(request, block.rxBuffer, 6), 1);
  EXPECT_EQ(Logged(),
            std::vector<LogLine>(
                2, Exchange("KAVIR> StoreBlockData() Internal error")));
  EXPECT_TRUE(Untouched());
}

// Read itself, for the combinations the commands never pass it.
TEST_F(AccessTest, ReadRefusesAKindItDoesNotKnow) {
  const IoRequest request = Request(k10);
  // A kind cast from 4 outside the named values, and a cycle-value kind for a PI that is none,
  // both return Result::kRefused with kReadInternal before any port event.
  EXPECT_EQ(Read(block, request, static_cast<ReadKind>(4)), Result::kRefused);
  // PI 0x10 is no cycle value.
  EXPECT_EQ(Read(block, request, ReadKind::CycleValue), Result::kRefused);
  EXPECT_EQ(Logged(), std::vector<LogLine>(2, Exchange(kReadInternal)));
  EXPECT_TRUE(port().events.empty());
  EXPECT_TRUE(Untouched());
}

}  // namespace
}  // namespace kavi::testing

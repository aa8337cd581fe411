/*
 * Tests ReceiveLongSet and ReceiveShortSet by queuing raw line bytes on the fixture's port and
 * checking what each receiver returns and logs, how many bytes it asks the port for, how many it
 * takes off the line, and what it leaves in the receive buffer. Parameterized ReplyCase tables
 * cover accepted replies, line errors, status bits, short frames that come where a long one was
 * due, and unusable gate widths. StatusSweepTest walks status bytes, including all 256. FloodTest
 * offers 100 bytes to show that reading stops at the reply's expected length. A last test bounds
 * the longest expected reply by the buffer size.
 */
#include "telegram/receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver_messages.h"
#include "telegram_fixture.h"

namespace kavi::testing {
namespace {

using ::kavi::testing::PrintTo;

using namespace msg;  // the driver's messages, written out apart

// The variables of the tables.
const IoRequest k10 = Variable(0x01, 0x10, KAVI_GATE_16BIT);
// Index 0x35 lies in 0x30-0x3F, so replies for this variable carry no extension bytes.
const IoRequest k35 = Variable(0x01, 0x35, KAVI_GATE_8BIT);
// The equipment-status variable, read from station 5 by a short request.
const IoRequest kF5 = Variable(0x05, 0xF5, KAVI_GATE_8BIT);

// The reply to a 16-bit read of 0x10 from station 1 with a status byte.
Bytes Reply10(uint8_t status) {
  // L = 8: station 1, status, index 0x10, extension 01 01 00, then the 16-bit value 0x1234 low
  // byte first. Long() is relied on to supply the head, checksum and end byte, so any status keeps
  // the frame consistent.
  return Long({0x01, status, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12});
}
// A status of zero sets no bit, so this is the reply every receiver should accept for k10.
const Bytes kGood10 = Reply10(0x00);
// Cycle-value reply of station 0x0A with status 0: seven value bytes from byte 6, L = 9, 15 bytes
// in all.
const Bytes kCycleValues =
    Long({0x0A, 0x00, 0x10, 0x01, 0x20, 0x02, 0x33, 0x40, 0x04});

// Pins Long() to a frame written out by hand, so the tables below rest on a checked helper. 0x59
// is the low byte of the sum of the eight counted bytes.
TEST(ReplyHelperTest, WritesTheKnownReply) {
  EXPECT_EQ(kGood10, (Bytes{0x68, 0x08, 0x08, 0x68, 0x01, 0x00, 0x10, 0x01,
                            0x01, 0x00, 0x34, 0x12, 0x59, 0x16}));
}

// One receiver run; name becomes the test's name through CaseName.
struct ReplyCase {
  std::string name;
  IoRequest request;
  Bytes line;  // what the controller sent
  // What the receiver must return: 0 accepted, 1 rejected, 2 for the not-ready, service-request
  // and internal cases these tables use.
  int32_t result;
  // The log lines expected, in order; Check gives each one level 8.
  std::vector<const char*> messages;
  // Bytes the receiver must take off the line; the same count of bytes at the front of rxBuffer
  // must equal the line's first bytes.
  size_t bytesRead;
  std::vector<uint32_t> reads;  // counts asked of the port, in order
  bool readFails = false;       // the port's read call fails
};

// Parameterized over ReplyCase; each suite below names the receiver it drives.
class ReceiverTest : public TelegramTest,
                     public ::testing::WithParamInterface<ReplyCase> {
 protected:
  // Runs one receiver on the current case. It queues the line and, when asked, a failing read. It
  // then compares the result, the log, the sequence of read counts and the bytes consumed with the
  // case.
  void Check(int32_t (*receiver)(const IoRequest&, const InstanceBlock&,
                                 ReplyBuffer&)) {
    const ReplyCase& c = GetParam();
    port().QueueInput(c.line);
    // The queued failure code is meant to make the receiver's first read fail, which the
    // ReadCallFails rows expect to be logged as a timeout.
    if (c.readFails) port().readFailures.push_back(kPortSystemFailed);

    EXPECT_EQ(receiver(c.request, block, block.rxBuffer), c.result);

    std::vector<LogLine> expected;
    // Every message is expected at level 8, so one list of texts serves both receivers.
    for (const char* text : c.messages) expected.push_back({8, text});
    EXPECT_EQ(Logged(), expected);

    std::vector<uint32_t> asked;
    // Only reads on the instance's handle may reach the port; their counts, in order, are compared
    // with c.reads.
    for (const PortEvent& event : port().events) {
      EXPECT_EQ(event.call, PortCall::Read);
      EXPECT_EQ(event.handle, kHandle);
      asked.push_back(event.count);
    }
    EXPECT_EQ(asked, c.reads);
    // ASSERT stops the test here so the buffer comparison below never slices past what was read.
    ASSERT_EQ(ReadOffLine().size(), c.bytesRead);
    // The bytes not taken stay queued on the line for whatever reads next.
    EXPECT_EQ(port().Input().size(), c.line.size() - c.bytesRead);

    // What came stays in the buffer; nothing else of it is touched.
    const Bytes kept(block.rxBuffer, block.rxBuffer + c.bytesRead);
    // The bytes that were read must sit at the start of rxBuffer unchanged.
    EXPECT_EQ(kept,
              Bytes(c.line.begin(),
                    c.line.begin() + static_cast<std::ptrdiff_t>(c.bytesRead)));
    // Every byte past bytesRead must still equal 0xA5, so the receiver wrote nothing beyond what
    // it read.
    EXPECT_TRUE(std::all_of(block.rxBuffer + c.bytesRead,
                            std::end(block.rxBuffer),
                            [](uint8_t byte) { return byte == 0xA5; }));
  }
};

// Gives each instantiated case its ReplyCase name.
std::string CaseName(const ::testing::TestParamInfo<ReplyCase>& info) {
  return info.param.name;
}

// ---- ReceiveLongSet ---------------------------------------------------------

class ReceiveLongSetTest : public ReceiverTest {};

// The same Check runs every ReceiveLongSet suite below.
TEST_P(ReceiveLongSetTest, ChecksTheReply) { Check(&ReceiveLongSet); }

// Reads come as one start byte and then the rest of the expected frame, such as {1, 13} for the
// 14-byte reply of 0x10. Cycle-value reads are accepted whatever the gate width, since their reply
// length is fixed at 15. Status 0x80 and bits outside 08, 10 and 20 are accepted in long replies.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ReceiveLongSetTest,
    ::testing::Values(
        ReplyCase{"Param16BitWithExtension", k10, kGood10, 0, {}, 14, {1, 13}},
        ReplyCase{"Param8BitWithoutExtension",
                  k35,
                  Long({0x01, 0x00, 0x35, 0x7F}),
                  0,
                  {},
                  10,
                  {1, 9}},
        ReplyCase{"Param16BitWithoutExtension",
                  Variable(0x01, 0x33, KAVI_GATE_16BIT),
                  Long({0x01, 0x00, 0x33, 0xCD, 0xAB}),
                  0,
                  {},
                  11,
                  {1, 10}},
        ReplyCase{"Param32BitWithoutExtension",
                  Variable(0x01, 0x3A, KAVI_GATE_32BIT),
                  Long({0x01, 0x00, 0x3A, 0x01, 0x02, 0x03, 0x04}),
                  0,
                  {},
                  13,
                  {1, 12}},
        ReplyCase{"Param8BitWithExtension",
                  Variable(0x02, 0x0D, KAVI_GATE_8BIT),
                  Long({0x02, 0x00, 0x0D, 0x01, 0x01, 0x00, 0x05}),
                  0,
                  {},
                  13,
                  {1, 12}},
        ReplyCase{
            "Param32BitWithExtension",
            Variable(0x01, 0x21, KAVI_GATE_32BIT),
            Long({0x01, 0x00, 0x21, 0x01, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12}),
            0,
            {},
            16,
            {1, 15}},
        ReplyCase{"ChecksumWraps",
                  Variable(0xFA, 0xE0, KAVI_GATE_16BIT),
                  Long({0xFA, 0x00, 0xE0, 0x01, 0x01, 0x00, 0xFF, 0xFF}),
                  0,
                  {},
                  14,
                  {1, 13}},
        ReplyCase{"CycleValuesF2",
                  Variable(0x0A, 0xF2, KAVI_GATE_8BIT),
                  kCycleValues,
                  0,
                  {},
                  15,
                  {1, 14}},
        ReplyCase{"CycleValuesWhateverTheGateWidth",
                  Variable(0x0A, 0xF0, KAVI_GATE_NONE),
                  kCycleValues,
                  0,
                  {},
                  15,
                  {1, 14}},
        ReplyCase{"CycleValuesF3With32BitWidth",
                  Variable(0x0A, 0xF3, KAVI_GATE_32BIT),
                  kCycleValues,
                  0,
                  {},
                  15,
                  {1, 14}},
        ReplyCase{"ServiceRequestBitIsNotTested",
                  k10,
                  Reply10(0x80),
                  0,
                  {},
                  14,
                  {1, 13}},
        ReplyCase{"UntestedBits", k10, Reply10(0x47), 0, {}, 14, {1, 13}}),
    CaseName);

// The length read comes from the variable and not from the announced L, so LargerLAnnounced still
// takes 14 bytes and is rejected on checking. A wrong first byte stops after that one byte. A
// wrong second start byte is expected to log kLongWrongLength, and a read-call failure
// kLongTimeout.
INSTANTIATE_TEST_SUITE_P(
    LineFaults, ReceiveLongSetTest,
    ::testing::Values(
        ReplyCase{"Silent", k10, {}, 1, {kLongWrongLength}, 0, {1}},
        ReplyCase{
            "ReadCallFails", k10, kGood10, 1, {kLongTimeout}, 0, {1}, true},
        ReplyCase{"Partial",
                  k10,
                  Bytes(kGood10.begin(), kGood10.begin() + 5),
                  1,
                  {kLongWrongLength},
                  5,
                  {1, 13}},
        ReplyCase{"AllButTheEndByte",
                  k10,
                  Bytes(kGood10.begin(), kGood10.end() - 1),
                  1,
                  {kLongWrongLength},
                  13,
                  {1, 13}},
        ReplyCase{"WrongStart",
                  k10,
                  With(kGood10, 0, 0x67),
                  1,
                  {kLongWrongStart},
                  1,
                  {1}},
        ReplyCase{"GarbageBeforeTheReply",
                  k10,
                  Concat({0x00}, kGood10),
                  1,
                  {kLongWrongStart},
                  1,
                  {1}},
        ReplyCase{"WrongSecondStart",
                  k10,
                  With(kGood10, 3, 0x69),
                  1,
                  {kLongWrongLength},
                  14,
                  {1, 13}},
        ReplyCase{
            "LargerLAnnounced",
            k10,
            Long({0x01, 0x00, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12, 0x56, 0x78}),
            1,
            {kLongChecking},
            14,
            {1, 13}},
        ReplyCase{"SmallerLAnnounced",
                  k10,
                  Long({0x01, 0x00, 0x10, 0x01, 0x01, 0x00, 0x34}),
                  1,
                  {kLongWrongLength},
                  13,
                  {1, 13}},
        ReplyCase{"FirstLengthByteWrong",
                  k10,
                  With(kGood10, 1, 0x09),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"SecondLengthByteWrong",
                  k10,
                  With(kGood10, 2, 0x09),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"ExtensionBytesInAReplyWithoutThem",
                  k35,
                  Long({0x01, 0x00, 0x35, 0x01, 0x01, 0x00, 0x7F}),
                  1,
                  {kLongChecking},
                  10,
                  {1, 9}},
        ReplyCase{"WrongStation",
                  k10,
                  Long({0x02, 0x00, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12}),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"WrongStationOfCycleValues",
                  Variable(0x0B, 0xF0, KAVI_GATE_16BIT),
                  kCycleValues,
                  1,
                  {kLongChecking},
                  15,
                  {1, 14}},
        ReplyCase{"WrongEcho",
                  k10,
                  Long({0x01, 0x00, 0x11, 0x01, 0x01, 0x00, 0x34, 0x12}),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"WrongEchoWithoutExtension",
                  k35,
                  Long({0x01, 0x00, 0x36, 0x7F}),
                  1,
                  {kLongChecking},
                  10,
                  {1, 9}},
        ReplyCase{"Extension010101",
                  k10,
                  Long({0x01, 0x00, 0x10, 0x01, 0x01, 0x01, 0x34, 0x12}),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"Extension000100",
                  k10,
                  Long({0x01, 0x00, 0x10, 0x00, 0x01, 0x00, 0x34, 0x12}),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"Extension010000",
                  k10,
                  Long({0x01, 0x00, 0x10, 0x01, 0x00, 0x00, 0x34, 0x12}),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"WrongChecksum",
                  k10,
                  With(kGood10, 12, 0x5A),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"WrongChecksumOfCycleValues",
                  Variable(0x0A, 0xF1, KAVI_GATE_16BIT),
                  With(kCycleValues, 13, 0x00),
                  1,
                  {kLongChecking},
                  15,
                  {1, 14}},
        ReplyCase{"WrongEndByte",
                  k10,
                  With(kGood10, 13, 0x17),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}}),
    CaseName);

// Status 08 returns 2, while 10 and 20 return 1, with 08 winning over 10 and 10 over 20.
// NotReadyInCycleValues raises both the status byte and the checksum byte 13 by 8, so only the
// status differs from the good reply.
INSTANTIATE_TEST_SUITE_P(
    StatusBits, ReceiveLongSetTest,
    ::testing::Values(
        ReplyCase{
            "NotReady08", k10, Reply10(0x08), 2, {kLongNotReady}, 14, {1, 13}},
        ReplyCase{"Acknowledge10",
                  k10,
                  Reply10(0x10),
                  1,
                  {kLongAcknowledge},
                  14,
                  {1, 13}},
        ReplyCase{"Transmission20",
                  k10,
                  Reply10(0x20),
                  1,
                  {kLongTransmission},
                  14,
                  {1, 13}},
        ReplyCase{"NotReadyBeforeAcknowledge18",
                  k10,
                  Reply10(0x18),
                  2,
                  {kLongNotReady},
                  14,
                  {1, 13}},
        ReplyCase{"NotReadyBeforeTransmission28",
                  k10,
                  Reply10(0x28),
                  2,
                  {kLongNotReady},
                  14,
                  {1, 13}},
        ReplyCase{"AcknowledgeBeforeTransmission30",
                  k10,
                  Reply10(0x30),
                  1,
                  {kLongAcknowledge},
                  14,
                  {1, 13}},
        ReplyCase{
            "AllThree38", k10, Reply10(0x38), 2, {kLongNotReady}, 14, {1, 13}},
        ReplyCase{"NotReadyWithServiceRequest88",
                  k10,
                  Reply10(0x88),
                  2,
                  {kLongNotReady},
                  14,
                  {1, 13}},
        ReplyCase{"TransmissionWithServiceRequestA0",
                  k10,
                  Reply10(0xA0),
                  1,
                  {kLongTransmission},
                  14,
                  {1, 13}},
        ReplyCase{"NotReadyInCycleValues",
                  Variable(0x0A, 0xF0, KAVI_GATE_16BIT),
                  With(With(kCycleValues, 5, 0x08), 13,
                       static_cast<uint8_t>(kCycleValues[13] + 0x08)),
                  2,
                  {kLongNotReady},
                  15,
                  {1, 14}},
        // The status is looked at before echo, extension bytes and checksum.
        ReplyCase{"NotReadyWithWrongChecksum",
                  k10,
                  With(Reply10(0x08), 12, 0x00),
                  2,
                  {kLongNotReady},
                  14,
                  {1, 13}},
        ReplyCase{"NotReadyWithWrongEcho",
                  k10,
                  Long({0x01, 0x08, 0x11, 0x01, 0x01, 0x00, 0x34, 0x12}),
                  2,
                  {kLongNotReady},
                  14,
                  {1, 13}},
        ReplyCase{"AcknowledgeWithWrongExtension",
                  k10,
                  Long({0x01, 0x10, 0x10, 0x01, 0x01, 0x01, 0x34, 0x12}),
                  1,
                  {kLongAcknowledge},
                  14,
                  {1, 13}},
        // ... but after the frame, the length bytes and the station.
        ReplyCase{"NotReadyFromAnotherStation",
                  k10,
                  Long({0x02, 0x08, 0x10, 0x01, 0x01, 0x00, 0x34, 0x12}),
                  1,
                  {kLongChecking},
                  14,
                  {1, 13}},
        ReplyCase{"NotReadyWithWrongSecondStart",
                  k10,
                  With(Reply10(0x08), 3, 0x00),
                  1,
                  {kLongWrongLength},
                  14,
                  {1, 13}}),
    CaseName);

// A short telegram where a long one was due: two more bytes are read, the
// station is not compared, and the checksum and end byte stay on the line.
INSTANTIATE_TEST_SUITE_P(
    ShortTelegram, ReceiveLongSetTest,
    ::testing::Values(
        ReplyCase{"Status00",
                  k10,
                  Short(0x01, 0x00),
                  1,
                  {kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"Status20",
                  k10,
                  Short(0x01, 0x20),
                  1,
                  {kLongInternal, kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"Status80",
                  k10,
                  Short(0x01, 0x80),
                  1,
                  {kLongValueRanges, kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"StatusA0",
                  k10,
                  Short(0x01, 0xA0),
                  1,
                  {kLongInternal, kLongValueRanges, kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"Status08IsNotTested",
                  k10,
                  Short(0x01, 0x08),
                  1,
                  {kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"Status10IsNotTested",
                  k10,
                  Short(0x01, 0x10),
                  1,
                  {kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"StatusFF",
                  k10,
                  Short(0x01, 0xFF),
                  1,
                  {kLongInternal, kLongValueRanges, kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"FromAnotherStation",
                  k10,
                  Short(0x07, 0x80),
                  1,
                  {kLongValueRanges, kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{"ToACycleValueRead",
                  Variable(0x0A, 0xF0, KAVI_GATE_16BIT),
                  Short(0x0A, 0xA0),
                  1,
                  {kLongInternal, kLongValueRanges, kLongWrongStart},
                  3,
                  {1, 2}},
        ReplyCase{
            "Truncated", k10, {0x10, 0x01}, 1, {kLongWrongLength}, 2, {1, 2}},
        ReplyCase{
            "StartByteOnly", k10, {0x10}, 1, {kLongWrongLength}, 1, {1, 2}}),
    CaseName);

// Nothing is read when the reply's length cannot be worked out.
INSTANTIATE_TEST_SUITE_P(
    NoGateWidth, ReceiveLongSetTest,
    ::testing::Values(ReplyCase{"Width0",
                                Variable(0x01, 0x10, KAVI_GATE_NONE),
                                kGood10,
                                2,
                                {kLongInternal},
                                0,
                                {}},
                      ReplyCase{"Width4",
                                Variable(0x01, 0x10, 4),
                                kGood10,
                                2,
                                {kLongInternal},
                                0,
                                {}},
                      ReplyCase{"WidthNegative",
                                Variable(0x01, 0x10, -1),
                                kGood10,
                                2,
                                {kLongInternal},
                                0,
                                {}},
                      ReplyCase{"Width0Index35",
                                Variable(0x01, 0x35, KAVI_GATE_NONE),
                                kGood10,
                                2,
                                {kLongInternal},
                                0,
                                {}},
                      ReplyCase{"Width0IndexF5",
                                Variable(0x01, 0xF5, KAVI_GATE_NONE),
                                kGood10,
                                2,
                                {kLongInternal},
                                0,
                                {}}),
    CaseName);

// ---- ReceiveShortSet --------------------------------------------------------

class ReceiveShortSetTest : public ReceiverTest {};

// The short receiver asks for all five bytes in a single read.
TEST_P(ReceiveShortSetTest, ChecksTheReply) { Check(&ReceiveShortSet); }

// A status with none of 08, 10, 20 or 80 set is accepted. For F5 every status byte is the value
// and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ReceiveShortSetTest,
    ::testing::Values(
        ReplyCase{"WriteAcknowledged", k10, Short(0x01, 0x00), 0, {}, 5, {5}},
        ReplyCase{"UntestedBits", k10, Short(0x01, 0x47), 0, {}, 5, {5}},
        ReplyCase{"ChecksumWraps",
                  Variable(0xFA, 0x10, KAVI_GATE_16BIT),
                  Short(0xFA, 0x07),
                  0,
                  {},
                  5,
                  {5}},
        // The equipment status is the value: no bit is a complaint.
        ReplyCase{"EquipmentStatus88", kF5, Short(0x05, 0x88), 0, {}, 5, {5}},
        ReplyCase{"EquipmentStatusFF", kF5, Short(0x05, 0xFF), 0, {}, 5, {5}},
        ReplyCase{"EquipmentStatus00", kF5, Short(0x05, 0x00), 0, {}, 5, {5}}),
    CaseName);

// Whatever arrives within five bytes is judged as a short frame. A long telegram is rejected on
// checking after five of its bytes are taken, leaving the other nine on the line.
INSTANTIATE_TEST_SUITE_P(
    LineFaults, ReceiveShortSetTest,
    ::testing::Values(
        ReplyCase{"Silent", k10, {}, 1, {kShortWrongLength}, 0, {5}},
        ReplyCase{"ReadCallFails",
                  k10,
                  Short(0x01, 0x00),
                  1,
                  {kShortTimeout},
                  0,
                  {5},
                  true},
        ReplyCase{
            "Partial", k10, {0x10, 0x01, 0x00}, 1, {kShortWrongLength}, 3, {5}},
        ReplyCase{
            "LongTelegramInstead", k10, kGood10, 1, {kShortChecking}, 5, {5}},
        ReplyCase{"WrongStart",
                  k10,
                  With(Short(0x01, 0x00), 0, 0x11),
                  1,
                  {kShortChecking},
                  5,
                  {5}},
        ReplyCase{"WrongStation",
                  k10,
                  Short(0x02, 0x00),
                  1,
                  {kShortChecking},
                  5,
                  {5}},
        ReplyCase{"EquipmentStatusFromAnotherStation",
                  kF5,
                  Short(0x06, 0x00),
                  1,
                  {kShortChecking},
                  5,
                  {5}},
        ReplyCase{"WrongChecksum",
                  k10,
                  With(Short(0x01, 0x00), 3, 0x02),
                  1,
                  {kShortChecking},
                  5,
                  {5}},
        ReplyCase{"EquipmentStatusWrongChecksum",
                  kF5,
                  With(Short(0x05, 0x88), 3, 0x00),
                  1,
                  {kShortChecking},
                  5,
                  {5}},
        ReplyCase{"WrongEndByte",
                  k10,
                  With(Short(0x01, 0x00), 4, 0x17),
                  1,
                  {kShortChecking},
                  5,
                  {5}}),
    CaseName);

// In a short reply 80 counts and returns 2 with kShortServiceRequest, but 08, 10 and 20 are each
// tested before it.
INSTANTIATE_TEST_SUITE_P(
    StatusBits, ReceiveShortSetTest,
    ::testing::Values(
        ReplyCase{
            "NotReady08", k10, Short(0x01, 0x08), 2, {kShortNotReady}, 5, {5}},
        ReplyCase{"Acknowledge10",
                  k10,
                  Short(0x01, 0x10),
                  1,
                  {kShortAcknowledge},
                  5,
                  {5}},
        ReplyCase{"Transmission20",
                  k10,
                  Short(0x01, 0x20),
                  1,
                  {kShortTransmission},
                  5,
                  {5}},
        ReplyCase{"ServiceRequest80",
                  k10,
                  Short(0x01, 0x80),
                  2,
                  {kShortServiceRequest},
                  5,
                  {5}},
        ReplyCase{"NotReadyBeforeAcknowledge18",
                  k10,
                  Short(0x01, 0x18),
                  2,
                  {kShortNotReady},
                  5,
                  {5}},
        ReplyCase{"AcknowledgeBeforeTransmission30",
                  k10,
                  Short(0x01, 0x30),
                  1,
                  {kShortAcknowledge},
                  5,
                  {5}},
        ReplyCase{"NotReadyBeforeServiceRequest88",
                  k10,
                  Short(0x01, 0x88),
                  2,
                  {kShortNotReady},
                  5,
                  {5}},
        ReplyCase{"AcknowledgeBeforeServiceRequest90",
                  k10,
                  Short(0x01, 0x90),
                  1,
                  {kShortAcknowledge},
                  5,
                  {5}},
        ReplyCase{"TransmissionBeforeServiceRequestA0",
                  k10,
                  Short(0x01, 0xA0),
                  1,
                  {kShortTransmission},
                  5,
                  {5}},
        ReplyCase{"ServiceRequestWithUntestedBitC7",
                  k10,
                  Short(0x01, 0xC7),
                  2,
                  {kShortServiceRequest},
                  5,
                  {5}},
        ReplyCase{
            "AllFourB8", k10, Short(0x01, 0xB8), 2, {kShortNotReady}, 5, {5}},
        // The status is looked at before the checksum and end byte ...
        ReplyCase{"ServiceRequestWithWrongChecksum",
                  k10,
                  With(Short(0x01, 0x80), 3, 0x00),
                  2,
                  {kShortServiceRequest},
                  5,
                  {5}},
        ReplyCase{"NotReadyWithWrongEndByte",
                  k10,
                  With(Short(0x01, 0x08), 4, 0x00),
                  2,
                  {kShortNotReady},
                  5,
                  {5}},
        // ... but after the start byte and the station.
        ReplyCase{"NotReadyFromAnotherStation",
                  k10,
                  Short(0x02, 0x08),
                  1,
                  {kShortChecking},
                  5,
                  {5}}),
    CaseName);

// ---- Every status byte
// --------------------------------------------------------

// Written out as the protocol has it, not worked out: every single bit, and
// the pairs that show which bit wins (08 over 10 over 20, and in a short
// reply those three over 80).
struct StatusCase {
  // The status byte placed in the reply.
  uint8_t status;
  // The expected return of the receiver.
  int32_t result;
  // Written out in the order the expected log line is built from it.
  const char* message;  // null: accepted
};

// For long replies 0x40 and 0x80 are accepted; 0xFF has every bit set, and not-ready wins.
const StatusCase kLongStatus[] = {
    {0x00, 0, nullptr},           {0x01, 0, nullptr},
    {0x02, 0, nullptr},           {0x04, 0, nullptr},
    {0x08, 2, kLongNotReady},     {0x10, 1, kLongAcknowledge},
    {0x20, 1, kLongTransmission}, {0x40, 0, nullptr},
    {0x80, 0, nullptr},           {0x18, 2, kLongNotReady},
    {0x28, 2, kLongNotReady},     {0x88, 2, kLongNotReady},
    {0x30, 1, kLongAcknowledge},  {0x90, 1, kLongAcknowledge},
    {0xA0, 1, kLongTransmission}, {0xFF, 2, kLongNotReady},
};

// Differs from the long table only at 0x80, which counts as a service request in a short reply.
const StatusCase kShortStatus[] = {
    {0x00, 0, nullptr},
    {0x01, 0, nullptr},
    {0x02, 0, nullptr},
    {0x04, 0, nullptr},
    {0x08, 2, kShortNotReady},
    {0x10, 1, kShortAcknowledge},
    {0x20, 1, kShortTransmission},
    {0x40, 0, nullptr},
    {0x80, 2, kShortServiceRequest},
    {0x18, 2, kShortNotReady},
    {0x28, 2, kShortNotReady},
    {0x88, 2, kShortNotReady},
    {0x30, 1, kShortAcknowledge},
    {0x90, 1, kShortAcknowledge},
    {0xA0, 1, kShortTransmission},
    {0xFF, 2, kShortNotReady},
};

// Each helper runs a single reply through a receiver, after clearing the log and the port so that
// runs in a loop do not see one another.
class StatusSweepTest : public TelegramTest {
 protected:
  // The return value and the log lines of one run, compared as a pair.
  struct Seen {
    int32_t result;
    std::vector<LogLine> logged;
  };

  // A well-formed 14-byte reply to k10 carrying the given status.
  Seen Long(uint8_t status) {
    ClearLog();
    port().Reset();
    port().QueueInput(Reply10(status));
    const int32_t result = ReceiveLongSet(k10, block, block.rxBuffer);
    return {result, Logged()};
  }

  // A five-byte short reply for k10, judged by the short receiver as the answer to a write.
  Seen ShortToAWrite(uint8_t status) {
    ClearLog();
    port().Reset();
    port().QueueInput(Short(0x01, status));
    const int32_t result = ReceiveShortSet(k10, block, block.rxBuffer);
    return {result, Logged()};
  }

  // Null stands for an accepted reply, which logs nothing.
  static std::vector<LogLine> Expected(const char* message) {
    return message ? Exchange({message}) : std::vector<LogLine>{};
  }
};

// SCOPED_TRACE prints the status of any row that fails.
TEST_F(StatusSweepTest, LongReply) {
  for (const StatusCase& c : kLongStatus) {
    SCOPED_TRACE(static_cast<int>(c.status));
    const Seen seen = Long(c.status);
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.logged, Expected(c.message));
  }
}

// Same walk over the short table.
TEST_F(StatusSweepTest, ShortReplyToAWrite) {
  for (const StatusCase& c : kShortStatus) {
    SCOPED_TRACE(static_cast<int>(c.status));
    const Seen seen = ShortToAWrite(c.status);
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.logged, Expected(c.message));
  }
}

// Every status byte: the bits no table row gives a meaning never change
// the answer.
TEST_F(StatusSweepTest, UntestedBitsNeverMatter) {
  // 0x38 keeps only the bits 08, 10 and 20 that long replies test, and 0xB8 adds 80 for short
  // replies. Each status must give the same result and log as its masked form, so no other bit can
  // change the answer.
  for (int status = 0; status < 256; ++status) {
    SCOPED_TRACE(status);
    const auto byte = static_cast<uint8_t>(status);
    const Seen longSeen = Long(byte);
    const Seen longBare = Long(static_cast<uint8_t>(byte & 0x38));
    EXPECT_EQ(longSeen.result, longBare.result);
    EXPECT_EQ(longSeen.logged, longBare.logged);
    const Seen shortSeen = ShortToAWrite(byte);
    const Seen shortBare = ShortToAWrite(static_cast<uint8_t>(byte & 0xB8));
    EXPECT_EQ(shortSeen.result, shortBare.result);
    EXPECT_EQ(shortSeen.logged, shortBare.logged);
  }
}

// All 256 status bytes of an F5 reply must be accepted silently, with the status kept at
// kStatusValueOffset for the caller to read.
TEST_F(StatusSweepTest, EquipmentStatusIsAlwaysAValue) {
  for (int status = 0; status < 256; ++status) {
    SCOPED_TRACE(status);
    ClearLog();
    port().Reset();
    port().QueueInput(Short(0x05, static_cast<uint8_t>(status)));
    EXPECT_EQ(ReceiveShortSet(kF5, block, block.rxBuffer), 0);
    EXPECT_EQ(block.rxBuffer[kStatusValueOffset], status);
    EXPECT_TRUE(Logged().empty());
  }
}

// ---- The line can never push the receivers past their buffer ----------------

struct FloodCase {
  // The case's name, used for the test name.
  std::string name;
  IoRequest request;
  // Reply size the request must produce, for example 16 for a 32-bit value with extension bytes.
  size_t expectedLength;  // of the reply the variable gets
};

// Parameterized over the variables whose reply lengths differ, from 10 to 16 bytes.
class FloodTest : public TelegramTest,
                  public ::testing::WithParamInterface<FloodCase> {
 protected:
  // 100 bytes on the line; the receiver may take only its reply's worth.
  void Offer(Bytes head) {
    // The padding supplies more bytes than any reply, so any read past the expected length would
    // show up in the counts.
    head.resize(100, 0xEE);
    port().QueueInput(head);
  }

  // Exactly count bytes must leave the line, no single read may ask for more than the expected
  // length, and rxBuffer must be untouched past count.
  void ExpectTaken(size_t count) {
    EXPECT_EQ(ReadOffLine().size(), count);
    EXPECT_EQ(port().Input().size(), 100 - count);
    for (const PortEvent& event : port().events) {
      EXPECT_LE(event.count, GetParam().expectedLength);
    }
    EXPECT_TRUE(std::all_of(block.rxBuffer + count, std::end(block.rxBuffer),
                            [](uint8_t byte) { return byte == 0xA5; }));
  }
};

// The announced L is never used for reading, so the receiver takes only its expected length and
// then rejects the frame.
TEST_P(FloodTest, AnnouncedLengthBeyondTheBufferIsNeverRead) {
  // L = 0xFF would reach 261 bytes past a 52-byte buffer.
  Offer({0x68, 0xFF, 0xFF, 0x68,
         static_cast<uint8_t>(GetParam().request.plcAddress)});
  // Rejected with 1 and a checking message, not with an error about the length.
  EXPECT_EQ(ReceiveLongSet(GetParam().request, block, block.rxBuffer), 1);
  EXPECT_EQ(Logged(), Exchange({kLongChecking}));
  ExpectTaken(GetParam().expectedLength);
}

// A valid reply of the expected length followed by padding must be accepted, and the padding must
// stay on the line.
TEST_P(FloodTest, GoodReplyFollowedByMoreIsReadToItsEndOnly) {
  const IoRequest& request = GetParam().request;
  // 68 L L 68 st 00 idx [01 01 00] value... cs 16 of the expected length.
  Bytes body{static_cast<uint8_t>(request.plcAddress), 0x00};
  // The low byte of the parameter index is what the telegrams carry.
  const auto index = static_cast<uint8_t>(request.paramIndex);
  // Every index except F0-F3 is echoed; cycle values start right after the status.
  if (index < 0xF0 || index > 0xF3) body.push_back(index);
  // Extension bytes follow under the same rule as HasExtensionBytes, except for cycle values.
  if ((index & 0xF0) != 0x30 && (index < 0xF0 || index > 0xF3)) {
    body.insert(body.end(), {0x01, 0x01, 0x00});
  }
  // Fills the value bytes with 0x11 up to L = expected - 6. For Index21Width32 that is 10 bytes:
  // station, status, index, three extension bytes and four value bytes.
  body.resize(GetParam().expectedLength - 6, 0x11);
  // Long() adds the head, the checksum and the end byte around the body.
  Offer(Long(body));
  EXPECT_EQ(ReceiveLongSet(request, block, block.rxBuffer), 0);
  EXPECT_TRUE(Logged().empty());
  ExpectTaken(GetParam().expectedLength);
}

// The short receiver takes five of the 100 bytes whatever the variable's width.
TEST_P(FloodTest, ShortReceiverTakesFiveBytes) {
  const auto station = static_cast<uint8_t>(GetParam().request.plcAddress);
  Offer(Short(station, 0x00));
  EXPECT_EQ(ReceiveShortSet(GetParam().request, block, block.rxBuffer), 0);
  ExpectTaken(5);
}

// Lengths run 10, 11 and 13 without extension bytes for widths 8, 16 and 32, and 13, 14 and 16
// with them. Cycle values give 15.
INSTANTIATE_TEST_SUITE_P(
    Variables, FloodTest,
    ::testing::Values(
        FloodCase{"Index35Width8", Variable(0x01, 0x35, KAVI_GATE_8BIT), 10},
        FloodCase{"Index33Width16", Variable(0x01, 0x33, KAVI_GATE_16BIT), 11},
        FloodCase{"Index3AWidth32", Variable(0x01, 0x3A, KAVI_GATE_32BIT), 13},
        FloodCase{"Index0DWidth8", Variable(0x01, 0x0D, KAVI_GATE_8BIT), 13},
        FloodCase{"Index10Width16", Variable(0x01, 0x10, KAVI_GATE_16BIT), 14},
        FloodCase{"Index21Width32", Variable(0x01, 0x21, KAVI_GATE_32BIT), 16},
        FloodCase{"CycleValues", Variable(0x01, 0xF1, KAVI_GATE_16BIT), 15}),
    [](const auto& info) { return info.param.name; });

// Sweeps every index and the widths -1 to 4, valid or not. The largest L + 6 must equal
// kLongestReply and fit KAVI_RX_BUFFER_SIZE, so no variable's reply can outgrow the receive
// buffer.
TEST(ExpectedReplyTest, LongestReplyFitsTheBuffer) {
  int32_t longest = 0;
  for (int32_t index = 0; index < 256; ++index) {
    for (int32_t width = -1; width <= 4; ++width) {
      longest =
          std::max(longest, ExpectedReplyL(Variable(0x01, index, width)) + 6);
    }
  }
  // The maximum must be reached, not merely bounded, so that kLongestReply is neither too small
  // nor larger than any reply.
  EXPECT_EQ(longest, kLongestReply);
  EXPECT_LE(longest, KAVI_RX_BUFFER_SIZE);
}

}  // namespace
}  // namespace kavi::testing

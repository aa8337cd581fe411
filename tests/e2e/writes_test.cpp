// Writes of values and bits, the controller's read-back request, refused
// writes, station 0xFF and the reset, checked in the simulated controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"

namespace kaviros::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// The driver's warning when a write's acknowledgement carries the controller's service-request
// bit; outcomes are compared exactly, so this text, trailing space included, must stay as the
// driver emits it.
const Message kServiceRequest =
    Msg8("KAVIR> ReceiveShortSet() warning: error bit set : Sevice request ");

// One write: the controller is loaded with before at index, the host writes value to address as
// type, and the controller must then hold after; name becomes part of the test's name.
struct WriteCase {
  const char* name;
  const char* address;
  DataType type;
  uint8_t index;
  uint32_t before;  // what the controller holds
  int64_t value;    // what the host writes
  uint32_t after;   // what the controller must then hold
};

constexpr DataType kU16 = DataType::kUint16;
constexpr DataType kI16 = DataType::kInt16;
constexpr DataType kBit = DataType::kBit;

// Bit addresses add two digits, the bit number, to the parameter's address: "013503" sets bit 3,
// turning 0xA0 into 0xA8, and "011015" sets bit 15 (0x8000), turning 0x1234 into 0x9234. Negative
// values land at the parameter's width: -2 as a word is 0xFFFE, -128 as a byte is 0x80.
const WriteCase kWrites[] = {
    {"Word", "0110", kU16, 0x10, 0, 0x1234, 0x1234},
    {"WordNegative", "0110", kI16, 0x10, 0, -2, 0xFFFE},
    {"WordWithoutExtension", "0133", kU16, 0x33, 0, 0xABCD, 0xABCD},
    {"Byte", "0135", kU16, 0x35, 0, 0x7F, 0x7F},
    {"ByteHighest", "010D", kU16, 0x0D, 0, 255, 0xFF},
    {"ByteNegative", "010D", kI16, 0x0D, 0, -1, 0xFF},
    {"ByteLowest", "0135", kI16, 0x35, 0, -128, 0x80},
    {"SetBitOfByte", "013503", kBit, 0x35, 0xA0, 1, 0xA8},
    {"ClearBitOfByte", "010D00", kBit, 0x0D, 0x01, 0, 0x00},
    {"BitOfByteAlreadySet", "013507", kBit, 0x35, 0x80, 1, 0x80},
    {"ClearBitOfWord", "011004", kBit, 0x10, 0x1234, 0, 0x1224},
    {"SetHighestBitOfWord", "011015", kBit, 0x10, 0x1234, 1, 0x9234},
};

// Each write with a plain acknowledgement, and with the service request
// that makes the driver read the value back.
class WriteKinds : public E2eTest,
                   public ::testing::WithParamInterface<
                       std::tuple<WriteCase, bool /*serviceRequest*/>> {};

TEST_P(WriteKinds, ControllerHoldsTheValue) {
  // c is the write case; serviceRequest chooses whether the simulator's acknowledgement asks the
  // driver for a read-back.
  const auto& [c, serviceRequest] = GetParam();
  SimSetup setup = Frozen();
  setup.serviceRequest = serviceRequest;
  ASSERT_NO_FATAL_FAILURE(Begin(setup));
  // Only the bit cases start from a nonzero value, so their after values show that the other bits
  // survive the merge, as in 0x1234 with bit 4 cleared giving 0x1224.
  ASSERT_TRUE(sim().SetValue(0x01, c.index, c.before));
  const melbax::Variable variable = Declare(c.address, c.type);

  const melbax::Outcome written = instance().Write(variable, c.value);

  EXPECT_EQ(written.result, KAVI_OK);
  // With the service request the driver still returns KAVI_OK and passes on only the warning,
  // because every read-back here matches what was written.
  EXPECT_EQ(written.messages,
            serviceRequest ? Messages{kServiceRequest} : Messages{});
  EXPECT_EQ(sim().Value(0x01, c.index), c.after);
  // A bit is read before it is merged; a service request adds the
  // read-back. Each exchange is one request and one reply.
  const size_t exchanges =
      1 + (c.type == kBit ? 1 : 0) + (serviceRequest ? 1 : 0);
  // Example: a bit write under a service request is a read, the merged write and the read-back,
  // three exchanges and so six telegram lines, as TelegramsOfABitWriteWithReadBack lists them.
  EXPECT_THAT(Line(), SizeIs(2 * exchanges));
}

// Combine runs each of the 12 write cases twice, once with a plain acknowledgement and once with
// the service request, 24 tests in all.
INSTANTIATE_TEST_SUITE_P(
    E2e, WriteKinds,
    ::testing::Combine(::testing::ValuesIn(kWrites), ::testing::Bool()),
    [](const ::testing::TestParamInfo<WriteKinds::ParamType>& info) {
      // Gives names such as Word_ReadBack or SetBitOfByte_Acknowledged; they must be unique in the
      // suite, which the distinct case names plus the suffix provide.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_ReadBack" : "_Acknowledged");
    });

class E2eWrites : public E2eTest {};

TEST_F(E2eWrites, TelegramsOfAValueWrite) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const melbax::Variable word = Declare("0111", DataType::kUint16);
  ASSERT_TRUE(instance().Write(word, 0x1234).ok());
  // A word write is one request and one short acknowledgement: no read comes first, since the word
  // replaces the parameter whole.
  EXPECT_THAT(Line(), ElementsAre("> 68 08 08 68 01 69 11 01 01 00 34 12 C3 16",
                                  "< 10 01 00 01 16"));
  EXPECT_EQ(sim().Value(0x01, 0x11), 0x1234u);
}

TEST_F(E2eWrites, TelegramsOfABitWriteWithReadBack) {
  SimSetup setup = Frozen();
  setup.serviceRequest = true;
  ASSERT_NO_FATAL_FAILURE(Begin(setup));
  // With 0xA0 held and bit 3 to set, the driver reads 0xA0, sends the merged 0xA8, and, asked by
  // the service request, reads 0xA8 back.
  sim().SetValue(0x01, 0x35, 0xA0);
  const melbax::Variable bit = Declare("013503", DataType::kBit);
  ASSERT_TRUE(instance().Write(bit, 1).ok());
  EXPECT_THAT(
      Line(),
      ElementsAre(
          // the present value
          "> 68 03 03 68 01 89 35 BF 16", "< 68 04 04 68 01 00 35 A0 D6 16",
          // the merged byte
          "> 68 04 04 68 01 69 35 A8 47 16", "< 10 01 80 81 16",
          // the bit read back
          "> 68 03 03 68 01 89 35 BF 16", "< 68 04 04 68 01 00 35 A8 DE 16"));
}

struct RefusalCase {
  const char* name;
  const char* address;
  DataType type;
  int64_t value;
  Messages messages;
};

// gtest prints a parameter through this overload in failure messages; printing only the name keeps
// the Messages vector and the struct's raw bytes out of them.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// Writes the driver refuses itself: nothing goes on the line.
const RefusalCase kDriverRefusals[] = {
    {"CycleValue",
     "01F0",
     DataType::kInt16,
     5,
     {Msg8("KAVIR> SingleWrite() Error:Try to write cycle data"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0xf0")}},
    {"LastCycleValue",
     "01F3",
     DataType::kInt16,
     5,
     {Msg8("KAVIR> SingleWrite() Error:Try to write cycle data"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0xf3")}},
    {"EquipmentStatus",
     "01F5",
     DataType::kUint16,
     0,
     {Msg8("KAVIR> SingleWrite() Error:Try to write equipment ok"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0xf5")}},
    {"LongValue",
     "0121",
     DataType::kInt32,
     7,
     {Msg8("KAVIR> WriteParameter() Error: Writing to 32-bit gates is not "
           "supported"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0x21")}},
    {"BitOfLong",
     "012105",
     DataType::kBit,
     1,
     {Msg8("KAVIR> WriteParameter() Error: Writing to 32-bit gates is not "
           "supported"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0x21")}},
    {"ByteTooLarge",
     "0135",
     DataType::kUint16,
     256,
     {Msg8("KAVIR> WriteParameter() Only 8 bit can be stored"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0x35")}},
};

class DriverRefusals : public E2eTest,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DriverRefusals, NothingIsSent) {
  const RefusalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Begin());
  const melbax::Variable variable = Declare(c.address, c.type);
  const melbax::Outcome written = instance().Write(variable, c.value);
  // A driver refusal has the same result as a controller refusal below, so only the messages and
  // the empty line tell the two apart.
  EXPECT_EQ(written.result, KAVI_REFUSED);
  EXPECT_EQ(written.messages, c.messages);
  // Both sides are checked: no telegram was sent and the simulator counted no write.
  EXPECT_THAT(Line(), SizeIs(0));
  EXPECT_EQ(sim().Writes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(E2e, DriverRefusals,
                         ::testing::ValuesIn(kDriverRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

struct ReadOnlyCase {
  const char* name;
  uint8_t index;  // read-only at the controller
  uint32_t held;
  const char* address;
  DataType type;
  int64_t value;
  const char* writing;  // the driver's last message: the index it wrote
  // Every telegram: a bit is read first. One attempt only: the refusal is
  // not retried.
  std::vector<std::string> line;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }

// In BitAfterTheRead the driver reads the held 0x05, sets bit 1 to send 0x07, and only that write
// is refused; the read before it succeeds normally.
const ReadOnlyCase kReadOnly[] = {
    {"Parameter",
     0x10,
     30,
     "0110",
     DataType::kUint16,
     99,
     "KAVIR> SingleWrite() error while writing PI=0x10",
     {"> 68 08 08 68 01 69 10 01 01 00 63 00 DF 16", "< 10 01 08 09 16"}},
    {"BitAfterTheRead",
     0x35,
     0x05,
     "013501",
     DataType::kBit,
     1,
     "KAVIR> SingleWrite() error while writing PI=0x35",
     {"> 68 03 03 68 01 89 35 BF 16", "< 68 04 04 68 01 00 35 05 3B 16",
      "> 68 04 04 68 01 69 35 07 A6 16", "< 10 01 08 09 16"}},
};

class ControllerRefusesAReadOnlyParameter
    : public E2eTest,
      public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ControllerRefusesAReadOnlyParameter, AndKeepsItsValue) {
  const ReadOnlyCase& c = GetParam();
  SimSetup setup = Frozen();
  setup.readOnly = {c.index};
  ASSERT_NO_FATAL_FAILURE(Begin(setup));
  sim().SetValue(0x01, c.index, c.held);
  const melbax::Variable variable = Declare(c.address, c.type);

  const melbax::Outcome written = instance().Write(variable, c.value);

  EXPECT_EQ(written.result, KAVI_REFUSED);
  // Three messages in this order: the controller's refusal bits, the driver's reading of them,
  // then the index it was writing.
  EXPECT_EQ(written.messages,
            (Messages{Msg8("KAVIR> ReceiveShortSet() error bit set : request "
                           "disable, equipment not ready "),
                      Msg8("KAVIR> WriteParameter() device not able or ready "
                           "to do this job"),
                      Msg8(c.writing)}));
  EXPECT_EQ(Line(), c.line);
  // The refused write leaves the held value, 30 or 0x05, as it was.
  EXPECT_EQ(sim().Value(0x01, c.index), c.held);
}

INSTANTIATE_TEST_SUITE_P(E2e, ControllerRefusesAReadOnlyParameter,
                         ::testing::ValuesIn(kReadOnly), [](const auto& info) {
                           return std::string(info.param.name);
                         });

// result is the outcome's result; messages are expected exactly, the service-request warning
// always first.
struct ReadBackCase {
  const char* name;
  const char* address;
  DataType type;
  uint8_t index;
  int64_t value;
  uint32_t kept;  // what the controller holds afterwards
  int32_t result;
  Messages messages;
};

void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.name; }

// The read-back decides: a controller that keeps another value than the
// one written (its limits) makes the write fail.
const ReadBackCase kReadBacks[] = {
    {"SetpointWithinLimits",
     "0100",
     DataType::kUint16,
     0x00,
     1500,
     1500,
     KAVI_OK,
     {kServiceRequest}},
    {"SetpointClampedToItsLimit",
     "0100",
     DataType::kUint16,
     0x00,
     3000,
     2000,
     KAVI_REFUSED,
     {kServiceRequest,
      Msg8("KAVIR> WriteParameter() writing was not successful at the moment"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0x0")}},
    {"OutputLimitClamped",
     "0112",
     DataType::kInt16,
     0x12,
     150,
     100,
     KAVI_REFUSED,
     {kServiceRequest,
      Msg8("KAVIR> WriteParameter() writing was not successful at the moment"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0x12")}},
    // An 8-bit parameter reads back sign-extended only as int16.
    {"NegativeByteAsInt16",
     "0135",
     DataType::kInt16,
     0x35,
     -128,
     0x80,
     KAVI_OK,
     {kServiceRequest}},
    {"NegativeByteAsUint16",
     "0135",
     DataType::kUint16,
     0x35,
     0xFF80,
     0x80,
     KAVI_REFUSED,
     {kServiceRequest,
      Msg8("KAVIR> WriteParameter() writing was not successful at the moment"),
      Msg8("KAVIR> SingleWrite() error while writing PI=0x35")}},
};

class ReadBacks : public E2eTest,
                  public ::testing::WithParamInterface<ReadBackCase> {};

// The simulator keeps its own value when it clamps: 3000 to index 0x00 leaves 2000, and the
// mismatching read-back gives KAVI_REFUSED. For NegativeByteAsUint16, 0xFF80 leaves 0x80 in the
// byte, which reads back as 0x80, not 0xFF80; as int16 the same byte reads -128 and matches.
TEST_P(ReadBacks, WhatTheControllerKeptDecides) {
  const ReadBackCase& c = GetParam();
  SimSetup setup = Frozen();
  setup.serviceRequest = true;
  ASSERT_NO_FATAL_FAILURE(Begin(setup));
  const melbax::Variable variable = Declare(c.address, c.type);
  const melbax::Outcome written = instance().Write(variable, c.value);
  EXPECT_EQ(written.result, c.result);
  EXPECT_EQ(written.messages, c.messages);
  EXPECT_EQ(sim().Value(0x01, c.index), c.kept);
  // Two exchanges whether or not the write fails, since the failure comes from comparing the
  // read-back, not from the controller refusing.
  EXPECT_THAT(Line(), SizeIs(4));  // the write and the read-back
}

INSTANTIATE_TEST_SUITE_P(
    E2e, ReadBacks, ::testing::ValuesIn(kReadBacks),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(E2eWrites, WithoutTheServiceRequestAClampedWriteGoesUnnoticed) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const melbax::Variable setpoint = Declare("0100", DataType::kUint16);
  // The same 3000 as in SetpointClampedToItsLimit, but a plain acknowledgement leaves the driver
  // nothing to compare, so it reports KAVI_OK while the controller holds 2000.
  const melbax::Outcome written = instance().Write(setpoint, 3000);
  EXPECT_EQ(written.result, KAVI_OK);
  EXPECT_EQ(sim().Value(0x01, 0x00), 2000u);
}

// Whatever the controllers would answer: nobody answers station 0xFF.
class StationFFWrites : public E2eTest,
                        public ::testing::WithParamInterface<bool> {};

// Runs with and without the service request; because no station replies to 0xFF, the outcome is
// the same either way.
TEST_P(StationFFWrites, ReachEveryStationAndAreNotWaitedFor) {
  SimSetup setup = Frozen({0x01, 0x02});
  setup.serviceRequest = GetParam();
  ASSERT_NO_FATAL_FAILURE(Begin(setup));
  const melbax::Variable all = Declare("FF10", DataType::kUint16);

  const melbax::Outcome written = instance().Write(all, 0x4242);

  EXPECT_EQ(written.result, KAVI_OK);
  EXPECT_EQ(written.messages, Messages{});
  // Sent once, and no reply read.
  EXPECT_THAT(Line(),
              ElementsAre("> 68 08 08 68 FF 69 10 01 01 00 42 42 FE 16"));
  // Write returns without waiting for a reply, so the test waits until the simulator has taken the
  // telegram before it checks both stations.
  ASSERT_TRUE(sim().WaitForTelegrams(1));
  EXPECT_EQ(sim().Value(0x01, 0x10), 0x4242u);
  EXPECT_EQ(sim().Value(0x02, 0x10), 0x4242u);
  // Neither station answered the telegram to 0xFF.
  EXPECT_EQ(sim().Replies(), 0u);
}

INSTANTIATE_TEST_SUITE_P(E2e, StationFFWrites, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ServiceRequest"
                                             : "Acknowledgement";
                         });

// A byte parameter (index 0x35) written through station 0xFF also reaches both stations.
TEST_F(E2eWrites, ByteToStationFF) {
  ASSERT_NO_FATAL_FAILURE(Begin(Frozen({0x01, 0x02})));
  const melbax::Variable all = Declare("FF35", DataType::kUint16);
  ASSERT_TRUE(instance().Write(all, 0x11).ok());
  ASSERT_TRUE(sim().WaitForTelegrams(1));
  EXPECT_EQ(sim().Value(0x01, 0x35), 0x11u);
  EXPECT_EQ(sim().Value(0x02, 0x35), 0x11u);
}

TEST_F(E2eWrites, ResetIsSentOnceAndNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(Begin(Frozen({0x01, 0x02})));
  // A fault bit 0x40 latched at station 01 makes its status read 0x40 before the reset.
  ASSERT_TRUE(sim().RaiseEquipmentFault(0x01, 0x40));
  uint16_t status = 0;
  ASSERT_TRUE(instance().ReadStatus(0x01, status).ok());
  EXPECT_EQ(status, 0x40);
  // Consumes the status read's telegrams so that the check after the reset sees only the reset's.
  Line();

  const melbax::Outcome reset = instance().Reset(0x01);

  EXPECT_EQ(reset.result, KAVI_OK);
  EXPECT_EQ(reset.messages, Messages{});
  // A single telegram with no reply line: the driver sends the reset and reads nothing back.
  EXPECT_THAT(Line(), ElementsAre("> 10 01 09 0A 16"));
  // The controller clears its latched bits.
  ASSERT_TRUE(instance().ReadStatus(0x01, status).ok());
  EXPECT_EQ(status, 0x00);
  EXPECT_EQ(sim().Resets(0x01), 1u);
  // Only the addressed station counts a reset.
  EXPECT_EQ(sim().Resets(0x02), 0u);
}

TEST_F(E2eWrites, ResetThroughAVariable) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  // Writing index F4 of station 01 sends exactly the telegram Reset(0x01) sends, so the written
  // value does not appear on the line.
  const melbax::Variable reset = Declare("01F4", DataType::kUint16);
  const melbax::Outcome written = instance().Write(reset, 0);
  EXPECT_EQ(written.result, KAVI_OK);
  EXPECT_THAT(Line(), ElementsAre("> 10 01 09 0A 16"));
  ASSERT_TRUE(sim().WaitForTelegrams(1));
  EXPECT_EQ(sim().Resets(0x01), 1u);
}

TEST_F(E2eWrites, ResetOfStationFFReachesEveryStation) {
  ASSERT_NO_FATAL_FAILURE(Begin(Frozen({0x01, 0x02})));
  const melbax::Outcome reset = instance().Reset(0xFF);
  EXPECT_EQ(reset.result, KAVI_OK);
  // One telegram to 0xFF, which both stations then count as a reset.
  EXPECT_THAT(Line(), ElementsAre("> 10 FF 09 08 16"));
  ASSERT_TRUE(sim().WaitForTelegrams(1));
  EXPECT_EQ(sim().Resets(0x01), 1u);
  EXPECT_EQ(sim().Resets(0x02), 1u);
}

}  // namespace
}  // namespace kaviros::e2e

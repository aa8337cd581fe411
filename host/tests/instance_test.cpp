/*
 * Exercises the host's Instance against the fake driver library: declaring addresses, reading and
 * writing values, station status and reset, port commands, start and end, and how messages and
 * trace events are routed. Most tests use the InstanceTest fixture's started instance. Each call
 * is checked in three ways: the Outcome's result, its messages, and Journal(), the list of driver
 * entry points the call reached. Messages prefixed FAKE> come from the driver and are passed on
 * verbatim. MELBAX> messages are refusals the host makes on its own, and the journals in those
 * tests show no further driver call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "fake_driver_fixture.h"
#include "melbax/address.h"

namespace melbax::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies the slot's first eight bytes into an array so tests can compare raw offsets whatever
// ValueSlot's members are called; the expected arrays below list the bytes in memory order.
std::array<uint8_t, 8> Bytes(const ValueSlot& slot) {
  std::array<uint8_t, 8> bytes;
  std::memcpy(bytes.data(), &slot, sizeof bytes);
  return bytes;
}

// ---- Declarations: the parser's fields are kept for later calls ----

struct DeclareCase {
  // name becomes the test's suffix through the lambda given to INSTANTIATE_TEST_SUITE_P; the other
  // fields are what the driver's parser is expected to decode from address.
  const char* name;
  const char* address;
  DataType type;
  // bitNumber is -1 for an address without bit digits; valueBits follows the type, so the 8-bit
  // gate case still expects 16.
  int32_t station, gateWidth, paramIndex, bitNumber, valueBits;
};

// Each case runs on a fresh fixture, so the journal only holds calls made by that case.
class DeclareTest : public InstanceTest,
                    public ::testing::WithParamInterface<DeclareCase> {};

TEST_P(DeclareTest, KeepsTheDecodedFields) {
  const DeclareCase& c = GetParam();
  Variable variable;
  const Outcome outcome = instance->Declare(c.address, c.type, variable);
  ASSERT_EQ(outcome.result, KAVI_OK);
  EXPECT_TRUE(outcome.messages.empty());
  EXPECT_TRUE(variable.declared());
  EXPECT_EQ(variable.address(), c.address);
  EXPECT_EQ(variable.type(), c.type);
  EXPECT_EQ(variable.station(), c.station);
  EXPECT_EQ(variable.gateWidth(), c.gateWidth);
  EXPECT_EQ(variable.paramIndex(), c.paramIndex);
  EXPECT_EQ(variable.bitNumber(), c.bitNumber);
  EXPECT_EQ(variable.valueBits(), c.valueBits);
  // Declaring calls the driver exactly once, and the type alone picks the parser: kBlock goes to
  // the block parser, every other type to the single-address parser.
  EXPECT_THAT(Journal(), ElementsAre(c.type == DataType::kBlock
                                         ? KAVI_BLOCK_ADDRESS_PARSER
                                         : KAVI_SINGLE_ADDRESS_PARSER));
}

// Addresses are station then parameter in hex, with two more digits for a bit: "0A35" decodes to
// station 10 and parameter 0x35, and "011015" to station 1, parameter 0x10 and bit 15. The gate
// width comes back from the driver: 1 for 0x35, 2 for 0x10 and 3 for 0x21.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DeclareTest,
    ::testing::Values(
        DeclareCase{"Uint16", "0110", DataType::kUint16, 1, 2, 0x10, -1, 16},
        DeclareCase{"Int16OfAn8BitGate", "0A35", DataType::kInt16, 10, 1, 0x35,
                    -1, 16},
        DeclareCase{"Int32", "FF21", DataType::kInt32, 255, 3, 0x21, -1, 32},
        DeclareCase{"Bit", "011015", DataType::kBit, 1, 2, 0x10, 15, 1},
        DeclareCase{"Block", "02F0", DataType::kBlock, 2, 2, 0xF0, -1, 16}),
    [](const auto& info) { return info.param.name; });

struct RefusedDeclaration {
  const char* name;
  const char* address;
  DataType type;
  // The one message expected, with its level and text exactly as the driver produced it.
  Message message;
};

class RefusedDeclarationTest
    : public InstanceTest,
      public ::testing::WithParamInterface<RefusedDeclaration> {};

TEST_P(RefusedDeclarationTest, GivesTheDriversMessageAndLeavesTheVariable) {
  const RefusedDeclaration& c = GetParam();
  // Declared first at 0110, so the test can show that a refused redeclaration leaves the earlier
  // declaration in place rather than clearing it.
  Variable variable = Declared("0110", DataType::kUint16);
  const Outcome outcome = instance->Declare(c.address, c.type, variable);
  EXPECT_EQ(outcome.result, KAVI_REFUSED);
  EXPECT_THAT(outcome.messages, ElementsAre(c.message));
  EXPECT_EQ(variable.address(), "0110");
  EXPECT_TRUE(variable.declared());
}

// Each case is refused by the driver's parser rather than by the host: a non-hex character, a type
// whose width the gate at 0x10 does not have, and a block that does not begin at F0.
INSTANTIATE_TEST_SUITE_P(
    Addresses, RefusedDeclarationTest,
    ::testing::Values(
        RefusedDeclaration{"IllegalCharacter",
                           "0G10",
                           DataType::kUint16,
                           {KAVI_LEVEL_SETUP,
                            "FAKE> ParseAddress() found illegal character in "
                            "address string"}},
        RefusedDeclaration{
            "WrongWidth",
            "0110",
            DataType::kInt32,
            {KAVI_LEVEL_SETUP, "FAKE> ParseAddress() gate type invalid"}},
        RefusedDeclaration{"BlockNotAtF0",
                           "01F1",
                           DataType::kBlock,
                           {KAVI_LEVEL_SETUP,
                            "FAKE> BlockAddressParser() only a block "
                            "beginning at F0 is allowed"}}),
    [](const auto& info) { return info.param.name; });

// Built straight from LoadFake without the fixture, so Start has never run; the host refuses on
// its own and the variable stays undeclared.
TEST(InstanceWithoutStart, RefusesDeclarations) {
  Instance instance(LoadFake());
  Variable variable;
  const Outcome outcome = instance.Declare("0110", DataType::kUint16, variable);
  EXPECT_EQ(outcome.result, KAVI_REFUSED);
  EXPECT_THAT(outcome.messages,
              ElementsAre(Message{KAVI_LEVEL_SETUP,
                                  "MELBAX> declare 0110 before start"}));
  EXPECT_FALSE(variable.declared());
}

// Start with no arguments is enough for declaring, which only needs the parser; the first exchange
// then fails inside the driver because no port was opened.
TEST(InstanceWithoutStart, DeclaresAfterAStartWithoutPort) {
  Instance instance(LoadFake());
  ASSERT_TRUE(instance.Start().ok());
  Variable variable;
  EXPECT_TRUE(instance.Declare("0110", DataType::kUint16, variable).ok());
  const Outcome read = instance.Read(variable);
  EXPECT_EQ(read.result, KAVI_REFUSED);
  EXPECT_THAT(read.messages,
              ElementsAre(Message{KAVI_LEVEL_SETUP,
                                  "FAKE> SingleRead() com-port is not open"}));
}

// ---- Reads: the request carries the declared fields, the value lands at
// the offsets its kind uses, and bytes the driver does not write stay ----

struct ReadCase {
  const char* name;
  const char* address;
  DataType type;
  // The driver's exchange-level echo of the request as the host passed it: parameter in lower-case
  // hex, bit -1 when absent, and the type's numeric code.
  const char* echo;
  // Only four bytes are listed; aggregate initialisation zeroes the other four, so each case also
  // expects bytes 4 to 7 to stay zero.
  std::array<uint8_t, 8> slot;
  int64_t value;
};

class ReadTest : public InstanceTest,
                 public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, PassesTheDeclaredFieldsAndDecodesTheSlot) {
  const ReadCase& c = GetParam();
  Variable variable = Declared(c.address, c.type);
  const Outcome outcome = instance->Read(variable);
  ASSERT_EQ(outcome.result, KAVI_OK);
  EXPECT_THAT(outcome.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE, c.echo}));
  EXPECT_EQ(Bytes(variable.slot()), c.slot);
  // value() is decoded from the slot according to the kind, so it is checked apart from the raw
  // bytes.
  EXPECT_EQ(variable.value(), c.value);
}

// 16-bit kinds use the little-endian word at offset 2, so 34 12 reads as 0x1234. Read as Int16, an
// 8-bit gate holds 85 FF, which is 0xFF85 and decodes to -123; read as Uint16 it holds 85 00 and
// decodes to 0x85. Int32 uses offset 0: 40 E2 01 00 is 0x0001E240, or 123456. A bit lands at
// offset 2 for a 16-bit parameter and at offset 0 for a 32-bit one. F5 is read as an 8-bit gate.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadTest,
    ::testing::Values(
        ReadCase{"Uint16",
                 "0110",
                 DataType::kUint16,
                 "FAKE> SingleRead() id=1 address=0110 station=1 width=2 "
                 "pi=10 bit=-1 bits=16 type=0",
                 {0, 0, 0x34, 0x12},
                 0x1234},
        ReadCase{"Uint16Of8Bits",
                 "0135",
                 DataType::kUint16,
                 "FAKE> SingleRead() id=1 address=0135 station=1 width=1 "
                 "pi=35 bit=-1 bits=16 type=0",
                 {0, 0, 0x85, 0x00},
                 0x85},
        ReadCase{"Int16Of8BitsIsSigned",
                 "0135",
                 DataType::kInt16,
                 "FAKE> SingleRead() id=1 address=0135 station=1 width=1 "
                 "pi=35 bit=-1 bits=16 type=1",
                 {0, 0, 0x85, 0xFF},
                 -123},
        ReadCase{"Int32",
                 "0721",
                 DataType::kInt32,
                 "FAKE> SingleRead() id=1 address=0721 station=7 width=3 "
                 "pi=21 bit=-1 bits=32 type=3",
                 {0x40, 0xE2, 0x01, 0x00},
                 123456},
        ReadCase{"BitOf16Bits",
                 "011004",
                 DataType::kBit,
                 "FAKE> SingleRead() id=1 address=011004 station=1 width=2 "
                 "pi=10 bit=4 bits=1 type=6",
                 {0, 0, 1, 0},
                 1},
        ReadCase{"BitOf32Bits",
                 "012106",
                 DataType::kBit,
                 "FAKE> SingleRead() id=1 address=012106 station=1 width=3 "
                 "pi=21 bit=6 bits=1 type=6",
                 {1, 0, 0, 0},
                 1},
        ReadCase{"Status",
                 "01F5",
                 DataType::kUint16,
                 "FAKE> SingleRead() id=1 address=01F5 station=1 width=1 "
                 "pi=f5 bit=-1 bits=16 type=0",
                 {0, 0, 0x88, 0},
                 0x88}),
    [](const auto& info) { return info.param.name; });

// A block from F0 fills the whole slot with four little-endian words. block() gives them unsigned,
// so the third word stays 0xFF9C instead of becoming -100.
TEST_F(InstanceTest, BlockReadFillsAllEightBytes) {
  Variable block = Declared("03F0", DataType::kBlock);
  const Outcome outcome = instance->Read(block);
  ASSERT_EQ(outcome.result, KAVI_OK);
  EXPECT_THAT(outcome.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> BlockRead() id=1 address=03F0 "
                                  "station=3 width=2 pi=f0 bit=-1 bits=16 "
                                  "type=1"}));
  EXPECT_THAT(block.block(), ElementsAre(0x1234, 0x5678, 0xFF9C, 0x4321));
  EXPECT_EQ(
      Bytes(block.slot()),
      (std::array<uint8_t, 8>{0x34, 0x12, 0x78, 0x56, 0x9C, 0xFF, 0x21, 0x43}));
  // The block parser from Declared, then one block read, and no single-address calls.
  EXPECT_THAT(Journal(),
              ElementsAre(KAVI_BLOCK_ADDRESS_PARSER, KAVI_BLOCK_READ));
}

// An undeclared variable is refused before any driver call: the journal stays empty, and no parser
// runs because nothing was declared.
TEST_F(InstanceTest, ReadOfAnUndeclaredVariableIsRefusedHere) {
  Variable variable;
  const Outcome outcome = instance->Read(variable);
  EXPECT_EQ(outcome.result, KAVI_REFUSED);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_THAT(outcome.messages[0].text, HasSubstr("MELBAX> variable"));
  EXPECT_TRUE(Journal().empty());
}

struct FailureCase {
  const char* name;
  const char* address;
  // Compared as a raw number, so a code outside the named KAVI_ results can be checked to pass
  // through unchanged.
  int32_t result;
  // The exact number of messages expected on the outcome.
  size_t messages;
};

class FailedReadTest : public InstanceTest,
                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedReadTest, PassesResultAndEveryMessageOn) {
  const FailureCase& c = GetParam();
  Variable variable = Declared(c.address, DataType::kUint16);
  const Outcome outcome = instance->Read(variable);
  EXPECT_EQ(outcome.result, c.result);
  ASSERT_EQ(outcome.messages.size(), c.messages);
  // A failed read leaves value() at 0, the value of a fresh declaration.
  EXPECT_EQ(variable.value(), 0);
  // In the severe case, messages 1 to 5 are the driver's retry notices, numbered from 1 and in
  // order; message 0 is not checked.
  if (c.result == KAVI_SEVERE) {
    for (size_t i = 1; i < c.messages; ++i) {
      EXPECT_EQ(
          outcome.messages[i].text,
          "FAKE> SingleRead() error reading reply, retry " + std::to_string(i));
    }
  }
}

// The fake fails on fixed parameters. EE gives no answer: a severe result with one message plus
// five retries. ED is refused with two messages. EC returns 7, which the host hands on unchanged
// with its single message.
INSTANTIATE_TEST_SUITE_P(
    Results, FailedReadTest,
    ::testing::Values(FailureCase{"NoAnswer", "01EE", KAVI_SEVERE, 6},
                      FailureCase{"Refused", "01ED", KAVI_REFUSED, 2},
                      FailureCase{"OutsideTheCodes", "01EC", 7, 1}),
    [](const auto& info) { return info.param.name; });

// ---- Writes: the value goes in the word at offset 2 of a slot of the
// host's, range-checked by type first ----

TEST_F(InstanceTest, WritePutsTheValueInTheWordAtOffsetTwo) {
  Variable variable = Declared("0111", DataType::kInt16);
  // Writing -5 to an Int16 sends the 16-bit two's complement word fffb, with bit -1 since the
  // address has no bit digits.
  const Outcome written = instance->Write(variable, -5);
  ASSERT_EQ(written.result, KAVI_OK);
  EXPECT_THAT(written.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> SingleWrite() id=1 station=1 pi=11 "
                                  "bit=-1 word=fffb kept=0"}));
  // The variable's own value is what was last read, not what was written.
  EXPECT_EQ(variable.value(), 0);
  // Only a read refreshes value(); the fake keeps the written word and returns fffb, decoded as
  // -5.
  ASSERT_TRUE(instance->Read(variable).ok());
  EXPECT_EQ(variable.value(), -5);
}

TEST_F(InstanceTest, BitWriteSendsTheBitsValue) {
  Variable bit = Declared("011000", DataType::kBit);
  // A bit write sends just the bit's value as word=1, with bit=0 saying which bit it is.
  const Outcome written = instance->Write(bit, 1);
  ASSERT_EQ(written.result, KAVI_OK);
  EXPECT_THAT(written.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> SingleWrite() id=1 station=1 pi=10 "
                                  "bit=0 word=1 kept=0"}));
  // Reading the whole word shows the fake merged the bit: the 0x1234 it holds at 0110 with bit 0
  // set becomes 0x1235.
  Variable word = Declared("0110", DataType::kUint16);
  ASSERT_TRUE(instance->Read(word).ok());
  EXPECT_EQ(word.value(), 0x1235);
}

TEST_F(InstanceTest, WriteOf32BitsReachesTheDriverWhichDecides) {
  Variable variable = Declared("0121", DataType::kInt32);
  // -100000 fits int32, so the host's range check lets it through, and the driver's own refusal
  // comes back at exchange level rather than setup level.
  const Outcome written = instance->Write(variable, -100000);
  EXPECT_EQ(written.result, KAVI_REFUSED);
  EXPECT_THAT(written.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> WriteParameter() Error: Writing to "
                                  "32-bit gates is not supported"}));
}

struct RangeCase {
  const char* name;
  const char* address;
  DataType type;
  int64_t value;
  const char* refusal;  // null: accepted
};

class WriteRangeTest : public InstanceTest,
                       public ::testing::WithParamInterface<RangeCase> {};

TEST_P(WriteRangeTest, RefusesValuesOutsideTheType) {
  const RangeCase& c = GetParam();
  Variable variable = Declared(c.address, c.type);
  const Outcome outcome = instance->Write(variable, c.value);
  if (c.refusal == nullptr) {
    EXPECT_EQ(outcome.result, KAVI_OK);
    // An accepted write reaches the driver as one single write after the parser call made by
    // Declared.
    EXPECT_THAT(Journal(),
                ElementsAre(KAVI_SINGLE_ADDRESS_PARSER, KAVI_SINGLE_WRITE));
  } else {
    EXPECT_EQ(outcome.result, KAVI_REFUSED);
    EXPECT_THAT(outcome.messages,
                ElementsAre(Message{KAVI_LEVEL_SETUP, c.refusal}));
    // A refused write never reaches the driver: the last journal entry is still the parser that
    // Declared ran.
    EXPECT_EQ(Journal().back(), c.type == DataType::kBlock
                                    ? KAVI_BLOCK_ADDRESS_PARSER
                                    : KAVI_SINGLE_ADDRESS_PARSER);
  }
}

// Each type's bounds are tried at their edges: uint16 0 to 65535, int16 -32768 to 32767, and bit 0
// to 1. For int32, 1<<31 is 2147483648, one above the maximum. A block is refused whatever the
// value.
INSTANTIATE_TEST_SUITE_P(
    Values, WriteRangeTest,
    ::testing::Values(
        RangeCase{"Uint16Max", "0110", DataType::kUint16, 65535, nullptr},
        RangeCase{"Uint16Negative", "0110", DataType::kUint16, -1,
                  "MELBAX> value -1 is out of range for uint16 (0 to 65535)"},
        RangeCase{"Uint16TooLarge", "0110", DataType::kUint16, 65536,
                  "MELBAX> value 65536 is out of range for uint16 (0 to "
                  "65535)"},
        RangeCase{"Int16Min", "0110", DataType::kInt16, -32768, nullptr},
        RangeCase{"Int16TooSmall", "0110", DataType::kInt16, -32769,
                  "MELBAX> value -32769 is out of range for int16 (-32768 "
                  "to 32767)"},
        RangeCase{"Int16TooLarge", "0110", DataType::kInt16, 32768,
                  "MELBAX> value 32768 is out of range for int16 (-32768 to "
                  "32767)"},
        RangeCase{"BitOne", "011001", DataType::kBit, 1, nullptr},
        RangeCase{"BitTwo", "011001", DataType::kBit, 2,
                  "MELBAX> value 2 is out of range for bit (0 to 1)"},
        RangeCase{"Int32TooLarge", "0121", DataType::kInt32, 1ll << 31,
                  "MELBAX> value 2147483648 is out of range for int32 "
                  "(-2147483648 to 2147483647)"},
        RangeCase{"Block", "01F0", DataType::kBlock, 0,
                  "MELBAX> a block cannot be written"}),
    [](const auto& info) { return info.param.name; });

// A declared variable also tells the bits of a 32-bit parameter apart.
TEST_F(InstanceTest, DeclaredVariablesSayWhatTheDriverCannotWrite) {
  // 0121 is a 32-bit parameter (width 3 in the read cases), so a bit of it is barred while a bit
  // of 0110 is not. The F5, F2 and F0 rows get their bars by parameter number.
  const std::tuple<const char*, DataType, WriteBar> cases[] = {
      {"0110", DataType::kUint16, WriteBar::kNone},
      {"011003", DataType::kBit, WriteBar::kNone},
      {"012103", DataType::kBit, WriteBar::kBitOf32Bit},
      {"0121", DataType::kInt32, WriteBar::kInt32},
      {"01F5", DataType::kUint16, WriteBar::kStatus},
      {"01F2", DataType::kInt16, WriteBar::kCycleValue},
      {"01F0", DataType::kBlock, WriteBar::kBlock},
  };
  for (const auto& [address, type, bar] : cases) {
    Variable variable;
    ASSERT_TRUE(instance->Declare(address, type, variable).ok()) << address;
    // The address is streamed into the failure text so that a failing row names itself.
    EXPECT_EQ(WriteBarOf(variable), bar) << address;
  }
}

// ---- Status and reset of a station ----

TEST_F(InstanceTest, StatusReadsF5OfTheStation) {
  uint16_t status = 0;
  // ReadStatus builds the address from the station and F5: station 0x1A gives 1AF5, read as an
  // 8-bit gate into a 16-bit value.
  const Outcome outcome = instance->ReadStatus(0x1A, status);
  ASSERT_EQ(outcome.result, KAVI_OK);
  EXPECT_EQ(status, 0x88);
  EXPECT_THAT(outcome.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> SingleRead() id=1 address=1AF5 "
                                  "station=1a width=1 pi=f5 bit=-1 bits=16 "
                                  "type=0"}));
}

TEST_F(InstanceTest, ResetWritesF4OfTheStation) {
  // Station 0xFF is printed as ff in the echo. In the journal the reset shows as the
  // single-address parser and a single write, not as an entry point of its own.
  const Outcome outcome = instance->Reset(0xFF);
  ASSERT_EQ(outcome.result, KAVI_OK);
  EXPECT_THAT(outcome.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> ResetEquipment() id=1 station=ff"}));
  EXPECT_THAT(Journal(),
              ElementsAre(KAVI_SINGLE_ADDRESS_PARSER, KAVI_SINGLE_WRITE));
}

TEST_F(InstanceTest, StationOutOfRangeIsRefusedHere) {
  // 7 is a marker that shows a refused ReadStatus leaves its output untouched.
  uint16_t status = 7;
  // -1 and 256 lie just outside 0 to 255. The host refuses both calls for each, and the journal
  // shows no driver call.
  for (const int station : {-1, 256}) {
    EXPECT_EQ(instance->ReadStatus(station, status).result, KAVI_REFUSED);
    EXPECT_EQ(instance->Reset(station).result, KAVI_REFUSED);
  }
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(Journal().empty());
}

// ---- Port commands ----

TEST_F(InstanceTest, CloseAndReopenThePort) {
  Variable variable = Declared("0110", DataType::kUint16);
  // Closing keeps the declaration: after ReopenPort the same variable reads again without being
  // declared anew.
  ASSERT_TRUE(instance->ClosePort().ok());
  EXPECT_EQ(instance->Read(variable).result, KAVI_REFUSED);
  ASSERT_TRUE(instance->ReopenPort().ok());
  EXPECT_TRUE(instance->Read(variable).ok());
  // A second ReopenPort while the port is open fails in the fake with a severe result.
  const Outcome again = instance->ReopenPort();
  EXPECT_EQ(again.result, KAVI_SEVERE);
  EXPECT_THAT(
      again.messages,
      ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                          "FAKE> ReOpenCom() opening COM port failed"}));
}

TEST_F(InstanceTest, ChangePortPassesNameLineAndTimeout) {
  // The fields are baud, data bits, stop-bit code and parity code, so this is 1200 8N1 with a 250
  // timeout; the echo lists them in a different order.
  const Outcome changed =
      instance->ChangePort({"fake2", LineSettings{1200, 8, 0, 0}, 250});
  ASSERT_EQ(changed.result, KAVI_OK);
  EXPECT_THAT(changed.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> ChangeKaviParams() port=fake2 "
                                  "timeout=250 baud=1200 bits=8 stop=0 "
                                  "parity=0"}));
  Variable variable = Declared("0110", DataType::kUint16);
  const Outcome read = instance->Read(variable);
  ASSERT_FALSE(read.messages.empty());
  // After the move to fake2 the exchange echo reports id=2, matching the threaded tests below,
  // where fakeN gives id=N.
  EXPECT_THAT(read.messages[0].text, HasSubstr("id=2"));
}

TEST_F(InstanceTest, ChangePortKeepsWhatIsNotGiven) {
  // Empty line settings and timeout reach the driver as zeros in every field.
  const Outcome changed = instance->ChangePort({"fake3", {}, {}});
  ASSERT_EQ(changed.result, KAVI_OK);
  EXPECT_THAT(changed.messages,
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE,
                                  "FAKE> ChangeKaviParams() port=fake3 "
                                  "timeout=0 baud=0 bits=0 stop=0 "
                                  "parity=0"}));
}

TEST_F(InstanceTest, ChangePortThatFailsGivesTheDriversResult) {
  // Only the second of the two messages is pinned, and it is at setup level.
  const Outcome changed = instance->ChangePort({"missing", {}, {}});
  EXPECT_EQ(changed.result, KAVI_SEVERE);
  ASSERT_EQ(changed.messages.size(), 2u);
  EXPECT_EQ(changed.messages[1],
            (Message{KAVI_LEVEL_SETUP,
                     "FAKE> ChangeKaviParams() open new COM port failed"}));
}

TEST_F(InstanceTest, PortNamesTooLongForTheRecordAreRefusedHere) {
  // A 12-character name is refused by both ChangePort and Start before any driver call; with the
  // next test, this makes 11 characters the longest name passed on.
  EXPECT_EQ(instance->ChangePort({"123456789012", {}, {}}).result,
            KAVI_REFUSED);
  EXPECT_EQ(instance->Start({"123456789012"}).result, KAVI_REFUSED);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(InstanceTest, ElevenCharacterNameReachesTheDriver) {
  // Reuses the line settings the driver reports in info(); the last message confirms the
  // 11-character name was opened.
  const Outcome started =
      instance->Start({"/dev/fake11", driver->info().line, 1000});
  EXPECT_EQ(started.result, KAVI_OK);
  ASSERT_FALSE(started.messages.empty());
  EXPECT_THAT(started.messages.back().text, HasSubstr("opened /dev/fake11"));
}

// ---- Lifecycle ----

TEST(InstanceLifecycle, StartPassesTheLineAndTimeout) {
  auto driver = LoadFake();
  Instance instance(driver);
  const Outcome started = instance.Start({"fake1", driver->info().line, 1000});
  EXPECT_EQ(started.result, KAVI_OK);
  // The single message the fixture expects from a start on fake1.
  EXPECT_THAT(started.messages, ElementsAre(kInstalledOnFake1));
}

TEST(InstanceLifecycle, FailedStartGivesTheDriversResult) {
  Instance instance(LoadFake());
  // Only a name is given; the fake cannot open "missing", and its cold start reports a severe
  // result at setup level.
  const Outcome started = instance.Start({"missing"});
  EXPECT_EQ(started.result, KAVI_SEVERE);
  EXPECT_THAT(started.messages,
              ElementsAre(Message{KAVI_LEVEL_SETUP,
                                  "FAKE> ColdStart() error opening COM port"}));
}

TEST(InstanceLifecycle, SecondStartReleasesThePortFirst) {
  Instance instance(LoadFake());
  ASSERT_TRUE(instance.Start({"fake1"}).ok());
  // Cleared after the first start, so only the second start's calls remain: the open port is
  // closed before the new cold start, and the driver is not ended in between.
  ClearJournal();
  ASSERT_TRUE(instance.Start({"fake2"}).ok());
  EXPECT_THAT(Journal(), ElementsAre(KAVI_CLOSE_COM, KAVI_COLD_START));
}

// The driver is kept loaded to read its journal afterwards.
TEST(InstanceLifecycle, DestructionClosesThePortThenEnds) {
  auto driver = LoadFake();
  {
    Instance instance(driver);
    ASSERT_TRUE(instance.Start({"fake1"}).ok());
    ClearJournal();
  }
  // Leaving the scope destroys the started instance, which closes the port and then ends the
  // driver, in that order.
  EXPECT_THAT(Journal(), ElementsAre(KAVI_CLOSE_COM, KAVI_END_KAVI));
}

TEST(InstanceLifecycle, EndClosesThePortThenEndsOnce) {
  auto driver = LoadFake();
  {
    Instance instance(driver);
    ASSERT_TRUE(instance.Start({"fake1"}).ok());
    ClearJournal();
    EXPECT_TRUE(instance.End().ok());
  }
  // End() already closed the port and ended the driver, and the destructor adds nothing, so each
  // call appears once.
  EXPECT_THAT(Journal(), ElementsAre(KAVI_CLOSE_COM, KAVI_END_KAVI));
}

TEST(InstanceLifecycle, UnstartedInstanceRunsNothing) {
  auto driver = LoadFake();
  // Cleared after loading so that only the instance's own calls could show; an instance that was
  // never started calls nothing, even when destroyed.
  ClearJournal();
  { Instance instance(driver); }
  EXPECT_TRUE(Journal().empty());
}

// The instance holds the only reference to its driver; an own handle on
// the library keeps the journal readable after the driver is gone. A driver
// released before the instance ends shows as a use after free under ASan.
TEST(InstanceLifecycle, TheDriverOutlivesItsInstances) {
  void* library = dlopen(MELBAX_FAKE_DRIVER, RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  auto instance = std::make_unique<Instance>(LoadFake());
  ASSERT_TRUE(instance->Start({"fake1"}).ok());
  ClearJournal();
  instance.reset();
  EXPECT_THAT(Journal(), ElementsAre(KAVI_CLOSE_COM, KAVI_END_KAVI));
  // Balances the dlopen above once the journal has been read.
  dlclose(library);
}

// ---- Messages and telegrams belong to the call that caused them ----

TEST_F(InstanceTest, ObserverSeesDriverAndHostMessagesAsTheyArrive) {
  std::vector<Message> seen;
  // The observer gets each message as it is added, so its list must equal the read's messages
  // followed by the write's, in the same order.
  instance->SetMessageObserver([&](const Message& m) { seen.push_back(m); });
  Variable variable = Declared("01EE", DataType::kUint16);
  const Outcome failed = instance->Read(variable);
  // -1 is out of range for uint16, so this outcome carries the host's own refusal, which the
  // observer also receives.
  const Outcome refused = instance->Write(variable, -1);
  ASSERT_FALSE(failed.messages.empty());
  ASSERT_FALSE(refused.messages.empty());
  std::vector<Message> all = failed.messages;
  all.insert(all.end(), refused.messages.begin(), refused.messages.end());
  EXPECT_EQ(seen, all);
}

TEST_F(InstanceTest, TraceSinkSeesOnlyItsOwnInstance) {
  Instance other(driver);
  // A second instance on the same driver, started on fake2; its traffic must not reach this
  // instance's sink.
  ASSERT_TRUE(other.Start({"fake2"}).ok());
  int traced = 0;
  instance->SetTraceSink([&](const TraceEvent&) { ++traced; });
  Variable variable = Declared("0110", DataType::kUint16);
  ASSERT_TRUE(other.Read(variable).ok());
  EXPECT_EQ(traced, 0);
  ASSERT_TRUE(instance->Read(variable).ok());
  // Each read on this instance yields two trace events.
  EXPECT_EQ(traced, 2);
  // An empty function removes the sink, so later reads trace nothing.
  instance->SetTraceSink({});
  ASSERT_TRUE(instance->Read(variable).ok());
  EXPECT_EQ(traced, 2);
}

// A sink that runs a command on another instance: the inner command's
// messages are its own, and the outer command's continue after it.
TEST_F(InstanceTest, CommandRunFromASinkKeepsMessagesApart) {
  Instance other(driver);
  ASSERT_TRUE(other.Start({"fake2"}).ok());
  Variable inner = Declared("0110", DataType::kUint16);
  Outcome innerOutcome;
  instance->SetMessageObserver([&](const Message& message) {
    // Fires during the outer read, after its first retry message, so the inner read runs while the
    // outer call is still collecting messages.
    if (message.text.ends_with("retry 1")) innerOutcome = other.Read(inner);
  });
  Variable outer = Declared("01EE", DataType::kUint16);
  const Outcome outerOutcome = instance->Read(outer);
  // The outer read still gets all six of its messages and none from the inner read, which would
  // carry id=2.
  EXPECT_EQ(outerOutcome.messages.size(), 6u);
  for (const Message& message : outerOutcome.messages) {
    EXPECT_THAT(message.text, Not(HasSubstr("id=2")));
  }
  ASSERT_EQ(innerOutcome.messages.size(), 1u);
  EXPECT_THAT(innerOutcome.messages[0].text, HasSubstr("id=2"));
}

// Each thread's instance gets exactly its own messages, however the
// threads interleave.
void ReadManyTimes(Instance& instance, int id, int& wrong) {
  Variable variable;
  if (!instance.Declare("0110", DataType::kUint16, variable).ok()) ++wrong;
  // The trailing space keeps id=1 from matching id=10 and above.
  const std::string mine = "id=" + std::to_string(id) + " ";
  for (int i = 0; i < 300; ++i) {
    const Outcome outcome = instance.Read(variable);
    // Each read must give exactly one message with this instance's id; any other count or id
    // counts as wrong, as does a failed declare.
    if (outcome.messages.size() != 1 ||
        outcome.messages[0].text.find(mine) == std::string::npos) {
      ++wrong;
    }
  }
}

TEST(MessageRouting, InstancesOnThreadsNeverMixMessages) {
  auto driver = LoadFake();
  std::vector<std::unique_ptr<Instance>> instances;
  // Four instances share one driver, each started on its own port, so thread i+1 expects id=i+1 in
  // every echo.
  for (int id = 1; id <= 4; ++id) {
    instances.push_back(std::make_unique<Instance>(driver));
    ASSERT_TRUE(instances.back()->Start({"fake" + std::to_string(id)}).ok());
  }
  std::vector<int> wrong(instances.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < instances.size(); ++i) {
    // Each thread gets its own element of wrong by reference and writes only that one.
    threads.emplace_back(ReadManyTimes, std::ref(*instances[i]),
                         static_cast<int>(i + 1), std::ref(wrong[i]));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
}

TEST(MessageRouting, OneInstanceSharedByThreadsRunsOneCallAtATime) {
  auto driver = LoadFake();
  Instance instance(driver);
  ASSERT_TRUE(instance.Start({"fake5"}).ok());
  int wrong[2] = {0, 0};
  std::thread first(ReadManyTimes, std::ref(instance), 5, std::ref(wrong[0]));
  // Both threads expect id=5, so only the rule of one message per read can catch two calls whose
  // messages ran together.
  std::thread second(ReadManyTimes, std::ref(instance), 5, std::ref(wrong[1]));
  first.join();
  second.join();
  EXPECT_EQ(wrong[0] + wrong[1], 0);
}

// Two driver libraries in one process, each with its own instance.
TEST(MessageRouting, TwoDriverLibrariesKeepTheirMessages) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("melbax-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto copy = folder / "libsecond.so";
  // The copy is a separate file, so loading it gives a second library with its own globals rather
  // than another handle on the first.
  std::filesystem::copy_file(MELBAX_FAKE_DRIVER, copy,
                             std::filesystem::copy_options::overwrite_existing);
  {
    auto first = LoadFake();
    auto second = LoadFake(copy.string());
    ASSERT_NE(second, nullptr);
    // first and second are declared before a and b, so the instances are destroyed before their
    // drivers, and everything is gone before the folder is removed.
    Instance a(first), b(second);
    ASSERT_TRUE(a.Start({"fake1"}).ok());
    ASSERT_TRUE(b.Start({"fake2"}).ok());
    int wrong[2] = {0, 0};
    std::thread ta(ReadManyTimes, std::ref(a), 1, std::ref(wrong[0]));
    std::thread tb(ReadManyTimes, std::ref(b), 2, std::ref(wrong[1]));
    ta.join();
    tb.join();
    EXPECT_EQ(wrong[0] + wrong[1], 0);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace melbax::testing

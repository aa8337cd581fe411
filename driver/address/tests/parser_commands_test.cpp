/*
 * Drives the two parser commands through Call on a driver fixture after a cold start. Each table
 * case may overwrite the gate-table entry named by its address's index, then the block is
 * snapshotted and a request pre-filled with 0x5A bytes is handed over. Run then checks the result,
 * the one expected log line, each output field, the untouched inputs, the unchanged instance block
 * and the absence of port events. The single-address table follows ParseAddress's order of checks,
 * so each refusal shows which outputs were already stored; the block table covers the size and
 * start checks around an index-only parse. Further tests cover a null address, the refusal code,
 * an open port, and a block definition followed by a real read of F2.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "entry/lifecycle.h"

namespace kavi::testing {
namespace {

// Outputs the host pre-set; a field still holding it was not written.
constexpr int32_t kKept = 0x5A5A5A5A;
// Tells SetGateOfAddressIndex to leave the table entry as the cold start set it.
constexpr int kDefaultGate = -1;

// An empty text means the case expects no log line at all.
const LogLine kNone{0, ""};
const LogLine kIllegal{
    32, "KAVIR> ParseAddress() found illegal character in address string"};
const LogLine kNoStation{32,
                         "KAVIR> ParseAddress() unable to read the PLC-address "
                         "form the address string"};
const LogLine kStationInvalid{32, "KAVIR> ParseAddress() PLC-address invalid"};
const LogLine kNoIndex{32,
                       "KAVIR> ParseAddress() unable to read parameter-index "
                       "form the address string"};
const LogLine kGateInvalid{32, "KAVIR> ParseAddress() gate type invalid"};
const LogLine kDigitalAtFF{32,
                           "KAVIR> ParseAddress() Digital gates for "
                           "PLC-Address 0xFF are not allowed"};
const LogLine kNoBit{32,
                     "KAVIR> ParseAddress() unable to read the bit number "
                     "from the address string"};
const LogLine kBitInvalid{32, "KAVIR> ParseAddress() invalid bit-number"};
const LogLine kBitOnAnalog{32,
                           "KAVIR> ParseAddress() there is a bit number in "
                           "the address string although using an analog "
                           "gate"};
// Level 8, unlike the setup messages at 32; the same message covers a null address, an unknown
// data type and a bit on a gate type with no bit range.
const LogLine kInternal{8, "KAVIR> Parse Address() Internal error"};
// Logged by command 3 after a full, successful parse when an index F0 through F3 gets a data type
// other than 1, as the cycle-value cases below show; the outputs keep what the parse stored.
const LogLine kCycleType{
    8, "KAVIR> SingleAddressParser() wrong data type for block definition"};
// Both block messages come from command 4 itself, the size one before any parsing and the start
// one after the index-only parse.
const LogLine kBlockSize{
    32, "KAVIR> BlockAddressParser() only blocksize 4 is allowed"};
const LogLine kBlockStart{
    32, "KAVIR> BlockAddressParser() only a block beginning at F0 is allowed"};

struct Outputs {
  int32_t plcAddress;
  int32_t gateWidth;
  int32_t paramIndex;
  int32_t bitNumber;
  int32_t valueBits;
};

// Every output still holds its fill: the case was refused before the station was stored.
constexpr Outputs kNothingWritten{kKept, kKept, kKept, kKept, kKept};

// One declaration: the gate type (written into the table entry of the
// address's index, or the ColdStart default) and what must come of it.
struct ParseCase {
  const char* name;
  const char* address;
  uint32_t dataType;
  // Read only by the block command; the single-address cases pass 4, except one showing that 99
  // changes nothing.
  int32_t blockSize;
  // Gate type written into the table at the address's index before the call, or kDefaultGate to
  // keep the cold-start entry.
  int gate;
  // Expected return: 0, or 1 for any refusal.
  int32_t result;
  Outputs outputs;
  LogLine message;
};

// Test lists show the case's name, not its bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Gives each generated test the case's name as its suffix, so a failure names the case directly.
std::string CaseName(const ::testing::TestParamInfo<ParseCase>& info) {
  return info.param.name;
}

class ParserCommandTest : public DriverTest,
                          public ::testing::WithParamInterface<ParseCase> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Opens no port; the cases marked kDefaultGate rely on the gate entries this cold start fills
    // in.
    ASSERT_EQ(ColdStartWithPort(false), 0);
  }

  static ParseRequest Request(const char* address, uint32_t dataType,
                              int32_t blockSize = 4) {
    ParseRequest request;
    // The 0x5A fill makes each int32 output start as kKept, so the checks in Run show exactly
    // which fields the command wrote.
    std::memset(&request, 0x5A, sizeof request);
    request.address = address;
    request.dataType = dataType;
    request.blockSize = blockSize;
    return request;
  }

  void SetGateOfAddressIndex(const char* address, int gate) {
    // Addresses shorter than four characters have no index to set; they are refused before the
    // gate table is read.
    if (gate == kDefaultGate || std::strlen(address) < 4) return;
    // Characters 2 and 3 hold the index in hex, and stoi also takes lower case, e.g. "0a1f" sets
    // entry 0x1F.
    const int index = std::stoi(std::string(address + 2, 2), nullptr, 16);
    block.gateTypes[index] = static_cast<uint16_t>(gate);
  }

  void Run(uint32_t command) {
    const ParseCase& c = GetParam();
    SetGateOfAddressIndex(c.address, c.gate);
    // The snapshot follows the gate write, so the comparison below catches only what the command
    // itself changes in the block.
    InstanceBlock before;
    std::memcpy(&before, &block, sizeof block);
    ParseRequest request = Request(c.address, c.dataType, c.blockSize);

    EXPECT_EQ(Call(command, &request), c.result);

    // A case expects either no log lines or exactly its one message, never more.
    if (c.message.text.empty()) {
      EXPECT_EQ(Logged(), std::vector<LogLine>{});
    } else {
      EXPECT_EQ(Logged(), Lines({c.message}));
    }
    EXPECT_EQ(request.plcAddress, c.outputs.plcAddress);
    EXPECT_EQ(request.gateWidth, c.outputs.gateWidth);
    EXPECT_EQ(request.paramIndex, c.outputs.paramIndex);
    EXPECT_EQ(request.bitNumber, c.outputs.bitNumber);
    EXPECT_EQ(request.valueBits, c.outputs.valueBits);
    // Inputs, host bytes and the whole instance block (gate table included)
    // stay as they were.
    EXPECT_EQ(request.address, c.address);
    // hostReserved is never set by the test, so it must still hold the fill after the call.
    EXPECT_EQ(request.hostReserved, static_cast<uint32_t>(kKept));
    EXPECT_EQ(request.dataType, c.dataType);
    EXPECT_EQ(request.blockSize, c.blockSize);
    EXPECT_EQ(std::memcmp(&before, &block, sizeof block), 0);
    // Declaring a variable never touches the port: the fake port records no events.
    EXPECT_TRUE(port().events.empty());
  }
};

// ---- SingleAddressParser (command 3) -------------------------------------

class SingleAddressParserTest : public ParserCommandTest {};

// Command 3 runs every case of the table below.
TEST_P(SingleAddressParserTest, Declares) { Run(KAVI_SINGLE_ADDRESS_PARSER); }

// Short alias keeps the partly written outputs in the refusal rows readable.
constexpr int32_t K = kKept;

// Gate values 1, 2 and 3 act as 8-, 16- and 32-bit gates, as the accepted bit ranges 0 to 7, 0 to
// 15 and 0 to 31 show, and 4 has none: BitOfGate4 passes the gate check, stores width 4 and value
// size 1, then HighestBit returns -1 and the internal error follows. CycleValueF1AsInt32 is
// refused at the gate match, before any cycle-value check.
INSTANTIATE_TEST_SUITE_P(
    Table, SingleAddressParserTest,
    ::testing::Values(
        // Accepted analog declarations.
        ParseCase{"Int16Of16Bit",
                  "0110",
                  1,
                  4,
                  kDefaultGate,
                  0,
                  {1, 2, 0x10, -1, 16},
                  kNone},
        ParseCase{
            "Uint16Of8Bit", "0110", 0, 4, 1, 0, {1, 1, 0x10, -1, 16}, kNone},
        ParseCase{"LowerCaseLetters",
                  "0a1f",
                  0,
                  4,
                  2,
                  0,
                  {10, 2, 0x1F, -1, 16},
                  kNone},
        ParseCase{"UpperCaseLetters",
                  "0A1F",
                  0,
                  4,
                  2,
                  0,
                  {10, 2, 0x1F, -1, 16},
                  kNone},
        ParseCase{"Station00",
                  "000D",
                  0,
                  4,
                  kDefaultGate,
                  0,
                  {0, 1, 0x0D, -1, 16},
                  kNone},
        ParseCase{"StationFA",
                  "FA10",
                  1,
                  4,
                  kDefaultGate,
                  0,
                  {250, 2, 0x10, -1, 16},
                  kNone},
        ParseCase{"StationFFAnalog",
                  "FF10",
                  1,
                  4,
                  kDefaultGate,
                  0,
                  {255, 2, 0x10, -1, 16},
                  kNone},
        ParseCase{"Int32Type3",
                  "0021",
                  3,
                  4,
                  kDefaultGate,
                  0,
                  {0, 3, 0x21, -1, 32},
                  kNone},
        ParseCase{"Int32Type4",
                  "0021",
                  4,
                  4,
                  kDefaultGate,
                  0,
                  {0, 3, 0x21, -1, 32},
                  kNone},
        ParseCase{"Int32Type5",
                  "0021",
                  5,
                  4,
                  kDefaultGate,
                  0,
                  {0, 3, 0x21, -1, 32},
                  kNone},
        ParseCase{"CycleValueF0AsInt16",
                  "01F0",
                  1,
                  4,
                  kDefaultGate,
                  0,
                  {1, 2, 0xF0, -1, 16},
                  kNone},
        ParseCase{"CycleValueF2AsInt16",
                  "01F2",
                  1,
                  4,
                  kDefaultGate,
                  0,
                  {1, 1, 0xF2, -1, 16},
                  kNone},
        ParseCase{"ResetF4",
                  "01F4",
                  0,
                  4,
                  kDefaultGate,
                  0,
                  {1, 1, 0xF4, -1, 16},
                  kNone},
        ParseCase{"StatusF5",
                  "01F5",
                  0,
                  4,
                  kDefaultGate,
                  0,
                  {1, 1, 0xF5, -1, 16},
                  kNone},
        ParseCase{"BlockSizeIgnored",
                  "0110",
                  1,
                  99,
                  kDefaultGate,
                  0,
                  {1, 2, 0x10, -1, 16},
                  kNone},
        // Accepted bits.
        ParseCase{
            "Bit7Of8Bit", "011007", 6, 4, 1, 0, {1, 1, 0x10, 7, 1}, kNone},
        ParseCase{
            "Bit0Of8Bit", "011000", 6, 4, 1, 0, {1, 1, 0x10, 0, 1}, kNone},
        ParseCase{
            "Bit15Of16Bit", "011015", 6, 4, 2, 0, {1, 2, 0x10, 15, 1}, kNone},
        ParseCase{
            "Bit31Of32Bit", "011031", 6, 4, 3, 0, {1, 3, 0x10, 31, 1}, kNone},
        ParseCase{"BitOfIndexWithoutExtension",
                  "013007",
                  6,
                  4,
                  kDefaultGate,
                  0,
                  {1, 1, 0x30, 7, 1},
                  kNone},
        // Character check: nothing is written.
        ParseCase{"LetterG", "0G10", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kIllegal},
        ParseCase{"SevenCharacters", "0110401", 6, 4, 1, 1, kNothingWritten,
                  kIllegal},
        ParseCase{"TensDigit4", "011040", 6, 4, 1, 1, kNothingWritten,
                  kIllegal},
        ParseCase{"SingleBitDigit7", "01107", 6, 4, 1, 1, kNothingWritten,
                  kIllegal},
        ParseCase{"LetterAsBitDigit", "01100A", 6, 4, 1, 1, kNothingWritten,
                  kIllegal},
        ParseCase{"LeadingBlank", " 0110", 1, 4, kDefaultGate, 1,
                  kNothingWritten, kIllegal},
        ParseCase{"TrailingBlank", "0110 ", 1, 4, kDefaultGate, 1,
                  kNothingWritten, kIllegal},
        ParseCase{"Sign", "-110", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kIllegal},
        // Station.
        ParseCase{"Empty", "", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kNoStation},
        ParseCase{"OneCharacter", "0", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kNoStation},
        ParseCase{"StationFB", "FB10", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kStationInvalid},
        ParseCase{"StationFE", "fe10", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kStationInvalid},
        // Parameter index: station and width 0 already stored.
        ParseCase{"TwoCharacters",
                  "01",
                  1,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, K, K, K},
                  kNoIndex},
        ParseCase{"ThreeCharacters",
                  "011",
                  1,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, K, K, K},
                  kNoIndex},
        // Data type against gate type: index stored, width still 0.
        ParseCase{"Int16OfNoGate",
                  "010A",
                  0,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x0A, K, K},
                  kGateInvalid},
        ParseCase{"Int16Of32Bit",
                  "0121",
                  1,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x21, K, K},
                  kGateInvalid},
        ParseCase{"Int16OfGate4",
                  "0110",
                  1,
                  4,
                  4,
                  1,
                  {1, 0, 0x10, K, K},
                  kGateInvalid},
        ParseCase{"Int32Of16Bit",
                  "0110",
                  3,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x10, K, K},
                  kGateInvalid},
        ParseCase{"Int32Of8Bit",
                  "0130",
                  5,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x30, K, K},
                  kGateInvalid},
        ParseCase{"BitOfNoGate",
                  "010A00",
                  6,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x0A, K, K},
                  kGateInvalid},
        ParseCase{"BitOfNoGateAtFFNamesTheGate",
                  "FF0A00",
                  6,
                  4,
                  kDefaultGate,
                  1,
                  {255, 0, 0x0A, K, K},
                  kGateInvalid},
        ParseCase{"BitAtStationFF",
                  "FF1007",
                  6,
                  4,
                  1,
                  1,
                  {255, 0, 0x10, K, K},
                  kDigitalAtFF},
        ParseCase{"DataType2",
                  "0110",
                  2,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x10, K, K},
                  kInternal},
        ParseCase{"DataType7",
                  "0110",
                  7,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x10, K, K},
                  kInternal},
        ParseCase{"DataTypeAllOnes",
                  "0110",
                  0xFFFFFFFFu,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x10, K, K},
                  kInternal},
        // Bit number: width and value size already stored.
        ParseCase{"AnalogWithBitDigits",
                  "011000",
                  0,
                  4,
                  kDefaultGate,
                  1,
                  {1, 2, 0x10, K, 16},
                  kBitOnAnalog},
        ParseCase{"Int32WithTensDigit",
                  "00210",
                  3,
                  4,
                  kDefaultGate,
                  1,
                  {0, 3, 0x21, K, 32},
                  kBitOnAnalog},
        ParseCase{
            "BitWithoutDigits", "0110", 6, 4, 1, 1, {1, 1, 0x10, K, 1}, kNoBit},
        ParseCase{"BitWithTensDigitOnly",
                  "01103",
                  6,
                  4,
                  1,
                  1,
                  {1, 1, 0x10, K, 1},
                  kNoBit},
        ParseCase{"Bit8Of8Bit",
                  "011008",
                  6,
                  4,
                  1,
                  1,
                  {1, 1, 0x10, K, 1},
                  kBitInvalid},
        ParseCase{"Bit16Of16Bit",
                  "011016",
                  6,
                  4,
                  2,
                  1,
                  {1, 2, 0x10, K, 1},
                  kBitInvalid},
        ParseCase{"Bit32Of32Bit",
                  "011032",
                  6,
                  4,
                  3,
                  1,
                  {1, 3, 0x10, K, 1},
                  kBitInvalid},
        ParseCase{"Bit39Of32Bit",
                  "011039",
                  6,
                  4,
                  3,
                  1,
                  {1, 3, 0x10, K, 1},
                  kBitInvalid},
        ParseCase{
            "BitOfGate4", "011007", 6, 4, 4, 1, {1, 4, 0x10, K, 1}, kInternal},
        // Single cycle values take data type 1 only, after a full parse.
        ParseCase{"CycleValueF0AsUint16",
                  "01F0",
                  0,
                  4,
                  kDefaultGate,
                  1,
                  {1, 2, 0xF0, -1, 16},
                  kCycleType},
        ParseCase{"CycleValueF3AsUint16",
                  "01F3",
                  0,
                  4,
                  kDefaultGate,
                  1,
                  {1, 2, 0xF3, -1, 16},
                  kCycleType},
        ParseCase{"CycleValueF2AsBit",
                  "01F207",
                  6,
                  4,
                  kDefaultGate,
                  1,
                  {1, 1, 0xF2, 7, 1},
                  kCycleType},
        ParseCase{"CycleValueF1AsInt32",
                  "01F1",
                  3,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0xF1, K, K},
                  kGateInvalid}),
    CaseName);

// ---- BlockAddressParser (command 4) --------------------------------------

class BlockAddressParserTest : public ParserCommandTest {};

// Command 4 runs every case of the block table below.
TEST_P(BlockAddressParserTest, Declares) { Run(KAVI_BLOCK_ADDRESS_PARSER); }

// Outputs of an accepted block definition: width 2, index F0, no bit and 16 value bits whatever
// the gate entry holds; only the station varies.
constexpr Outputs Block(int32_t station) { return {station, 2, 0xF0, -1, 16}; }

// Block size is checked first, e.g. "XX" with size 3 gets the size message and nothing is written.
// Then an index-only parse runs, so data type, gate entry and bit digits play no part, though the
// character check still refuses "01F04". Last the index must be F0: "01F1" leaves station and
// index stored with width 0. Station FF is accepted because no bit is declared.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockAddressParserTest,
    ::testing::Values(
        ParseCase{"AtF0", "01F0", 1, 4, kDefaultGate, 0, Block(1), kNone},
        ParseCase{"DataTypeNotChecked", "01F0", 2, 4, kDefaultGate, 0, Block(1),
                  kNone},
        ParseCase{"GateTypeNotChecked", "01F0", 1, 4, 0, 0, Block(1), kNone},
        ParseCase{"BitDigitsIgnored", "01F012", 1, 4, kDefaultGate, 0, Block(1),
                  kNone},
        ParseCase{"TensDigitAloneIgnored", "01F03", 1, 4, kDefaultGate, 0,
                  Block(1), kNone},
        ParseCase{"LowerCase", "0af0", 1, 4, kDefaultGate, 0, Block(10), kNone},
        ParseCase{"StationFF", "FFF0", 1, 4, kDefaultGate, 0, Block(255),
                  kNone},
        ParseCase{"BlockSize8", "01F0", 1, 8, kDefaultGate, 1, kNothingWritten,
                  kBlockSize},
        ParseCase{"BlockSize0", "01F0", 1, 0, kDefaultGate, 1, kNothingWritten,
                  kBlockSize},
        ParseCase{"BlockSizeMinus4", "01F0", 1, -4, kDefaultGate, 1,
                  kNothingWritten, kBlockSize},
        ParseCase{"BlockSizeBeforeParse", "XX", 1, 3, kDefaultGate, 1,
                  kNothingWritten, kBlockSize},
        ParseCase{"AtF1",
                  "01F1",
                  1,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0xF1, K, K},
                  kBlockStart},
        ParseCase{"AtParameter",
                  "0110",
                  1,
                  4,
                  kDefaultGate,
                  1,
                  {1, 0, 0x10, K, K},
                  kBlockStart},
        ParseCase{"TensDigit4", "01F04", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kIllegal},
        ParseCase{"SevenCharacters", "01F0000", 1, 4, kDefaultGate, 1,
                  kNothingWritten, kIllegal},
        ParseCase{"StationFC", "FCF0", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kStationInvalid},
        ParseCase{"Empty", "", 1, 4, kDefaultGate, 1, kNothingWritten,
                  kNoStation},
        ParseCase{
            "NoIndex", "01", 1, 4, kDefaultGate, 1, {1, 0, K, K, K}, kNoIndex}),
    CaseName);

// ---- Null address, result pass-through, block and F2 ---------------------

class ParserTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(ColdStartWithPort(false), 0);
  }
};

TEST_F(ParserTest, NullAddressIsAnInternalErrorForBothCommands) {
  // Both commands reach ParseAddress's null check; a block size of 4 lets command 4 pass its size
  // check first.
  for (uint32_t command :
       {KAVI_SINGLE_ADDRESS_PARSER, KAVI_BLOCK_ADDRESS_PARSER}) {
    ClearLog();
    ParseRequest request;
    std::memset(&request, 0x5A, sizeof request);
    request.address = nullptr;
    request.dataType = 1;
    request.blockSize = 4;
    // Copy taken after the fill, so the memcmp proves no byte of the request changed.
    const ParseRequest before = request;

    EXPECT_EQ(Call(command, &request), 1);
    EXPECT_EQ(Logged(), Lines({kInternal}));
    EXPECT_EQ(std::memcmp(&before, &request, sizeof request), 0);
  }
}

// KaviMain hands the parser's refusal back as it is and adds nothing.
TEST_F(ParserTest, KaviMainPassesTheRefusalBackUnchanged) {
  ParseRequest request{};
  request.address = "FB10";
  request.dataType = 1;
  // KAVI_REFUSED is the same 1 the table cases expect, and only the parser's own line is logged,
  // with nothing added by the command dispatch.
  EXPECT_EQ(Call(KAVI_SINGLE_ADDRESS_PARSER, &request), KAVI_REFUSED);
  EXPECT_EQ(Logged(), Lines({kStationInvalid}));
}

TEST_F(ParserTest, WorksWithAnOpenPortAndSendsNothing) {
  // Cold start again with an open port; neither command sends a byte or logs anything while
  // declaring.
  ASSERT_EQ(ColdStartWithPort(true), 0);
  ParseRequest request{};
  request.address = "0110";
  request.dataType = 1;
  EXPECT_EQ(Call(KAVI_SINGLE_ADDRESS_PARSER, &request), 0);
  // The request is reused: F0 with block size 4 is the one block definition command 4 accepts.
  request.address = "01F0";
  request.blockSize = 4;
  EXPECT_EQ(Call(KAVI_BLOCK_ADDRESS_PARSER, &request), 0);
  EXPECT_TRUE(port().events.empty());
  EXPECT_TRUE(Logged().empty());
}

// A block definition leaves F2 at its 8-bit width: a later single F2 is
// declared, and read, as one byte.
TEST_F(ParserTest, BlockDefinitionKeepsF2AnEightBitValue) {
  // An open port is needed because the test goes on to read F2 over it.
  ASSERT_EQ(ColdStartWithPort(true), 0);
  ParseRequest blockRequest{};
  blockRequest.address = "01F0";
  blockRequest.dataType = 1;
  blockRequest.blockSize = 4;
  ASSERT_EQ(Call(KAVI_BLOCK_ADDRESS_PARSER, &blockRequest), 0);
  // The block definition does not widen F2's table entry.
  EXPECT_EQ(block.gateTypes[0xF2], KAVI_GATE_8BIT);

  ParseRequest f2{};
  f2.address = "01F2";
  f2.dataType = KAVI_TYPE_INT16;
  ASSERT_EQ(Call(KAVI_SINGLE_ADDRESS_PARSER, &f2), 0);
  // F2 keeps the 8-bit gate while the value is still declared with 16 value bits.
  EXPECT_EQ(f2.gateWidth, KAVI_GATE_8BIT);
  EXPECT_EQ(f2.valueBits, 16);
  ParseRequest f2Bit{};
  f2Bit.address = "01F208";  // a bit beyond the 8-bit width
  f2Bit.dataType = KAVI_TYPE_BIT;
  // Bit 8 exceeds 7, the highest bit of an 8-bit gate, proving the narrow width also holds for bit
  // declarations.
  EXPECT_EQ(Call(KAVI_SINGLE_ADDRESS_PARSER, &f2Bit), 1);
  EXPECT_EQ(Logged(), Lines({kBitInvalid}));
  // Cleared so the read below can be checked for an empty log.
  ClearLog();

  // Cycle values: F0 0x1111, F1 0x2222, F2 0x85, F3 0x4433. Taking two
  // bytes for F2 would give 0x3385.
  Bytes reply = {0x68, 0x09, 0x09, 0x68, 0x01, 0x00, 0x11, 0x11,
                 0x22, 0x22, 0x85, 0x33, 0x44, 0x00, 0x16};
  // Sums reply bytes 4 through 12 in a wrapping byte and stores the result at index 13 before the
  // reply is queued.
  uint8_t sum = 0;
  for (int i = 4; i <= 12; ++i) sum = static_cast<uint8_t>(sum + reply[i]);
  reply[13] = sum;
  port().QueueReply(reply);

  ValueSlot slot;
  // Pre-filled so the part of the slot a 16-bit read leaves alone can be checked afterwards.
  slot.dword = 0xA5A5A5A5u;
  // The read request takes every output of the F2 declaration, so the read follows the 8-bit width
  // the parser stored.
  IoRequest io{};
  io.address = f2.address;
  io.plcAddress = f2.plcAddress;
  io.gateWidth = f2.gateWidth;
  io.paramIndex = f2.paramIndex;
  io.bitNumber = f2.bitNumber;
  io.valueBits = f2.valueBits;
  io.dataType = static_cast<int32_t>(f2.dataType);
  io.value = &slot;
  // On failure the captured log is printed to show why the read was refused.
  ASSERT_EQ(Call(KAVI_SINGLE_READ, &io), KAVI_OK)
      << ::testing::PrintToString(Logged());
  EXPECT_TRUE(Logged().empty());
  // One cycle-value request (10 st 89 cs 16): the reply brings all four.
  ASSERT_EQ(port().Written().size(), 1u);
  EXPECT_EQ(port().Written()[0], Bytes({0x10, 0x01, 0x89, 0x8A, 0x16}));
  EXPECT_EQ(slot.single.word, 0xFF85);  // sign-extended from one byte
  // The upper half keeps its 0xA5 fill: the read writes only the 16-bit word.
  EXPECT_EQ(slot.single.hostKept, 0xA5A5);
  // Reading does not change F2's gate entry either.
  EXPECT_EQ(block.gateTypes[0xF2], KAVI_GATE_8BIT);
}

}  // namespace
}  // namespace kavi::testing

/*
 * Checks how address and station texts are parsed. Each address is read into station, parameter,
 * bit, type and cycle index, and classed by what the driver refuses to write. Digits that cannot
 * be read leave their field empty rather than failing the parse. Station parsing, station text and
 * the cycle block address are checked at the end.
 */
#include "melbax/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace melbax::testing {
namespace {

// One address case: the text as written, the text left once a ":type" suffix is cut off, and the
// fields expected from it, each empty where the digits do not allow it.
struct AddressCase {
  const char* written;
  const char* text;
  DataType type;
  std::optional<int> station;
  std::optional<int> parameter;
  std::optional<int> bit;
  std::optional<int> cycleIndex;
};

// The fields are read where the digits allow; what they do not allow is
// left to the driver, which refuses it with its own words.
TEST(Address, FieldsAndTypes) {
  // Parameters F0 to F3 read as int16 with cycle index parameter minus 0xF0, so 07f3 gives 3,
  // while F4 and EF stay uint16 with none. A written type overrides the default without losing the
  // cycle index. Six characters make a bit address and five do not: 01100A is kBit with no bit,
  // 01F01 is uint16.
  const AddressCase cases[] = {
      {"0110", "0110", DataType::kUint16, 0x01, 0x10, {}, {}},
      {"011003", "011003", DataType::kBit, 0x01, 0x10, 3, {}},
      {"1a2B15", "1a2B15", DataType::kBit, 0x1A, 0x2B, 15, {}},
      {"01F0", "01F0", DataType::kInt16, 0x01, 0xF0, {}, 0},
      {"07f3", "07f3", DataType::kInt16, 0x07, 0xF3, {}, 3},
      {"01F4", "01F4", DataType::kUint16, 0x01, 0xF4, {}, {}},
      {"01EF", "01EF", DataType::kUint16, 0x01, 0xEF, {}, {}},
      {"01F0:uint16", "01F0", DataType::kUint16, 0x01, 0xF0, {}, 0},
      {"01F0:block", "01F0", DataType::kBlock, 0x01, 0xF0, {}, 0},
      {"0121:int32", "0121", DataType::kInt32, 0x01, 0x21, {}, {}},
      {"011003:uint16", "011003", DataType::kUint16, 0x01, 0x10, 3, {}},
      // Left to the driver: not hexadecimal, a hexadecimal bit, too short.
      {"0G10", "0G10", DataType::kUint16, {}, 0x10, {}, {}},
      {"01100A", "01100A", DataType::kBit, 0x01, 0x10, {}, {}},
      {"01F", "01F", DataType::kUint16, 0x01, {}, {}, {}},
      {"01F01", "01F01", DataType::kUint16, 0x01, 0xF0, {}, {}},
      {":int16", "", DataType::kInt16, {}, {}, {}, {}},
      // The last colon names the type.
      {"01:10:bit", "01:10", DataType::kBit, 0x01, {}, {}, {}},
  };
  for (const AddressCase& c : cases) {
    const AddressParse parsed = ParseAddress(c.written);
    ASSERT_TRUE(parsed.address) << c.written << ": " << parsed.error;
    const Address& a = *parsed.address;
    EXPECT_EQ(a.text, c.text) << c.written;
    EXPECT_EQ(a.type(), c.type) << c.written;
    EXPECT_EQ(a.station, c.station) << c.written;
    EXPECT_EQ(a.parameter, c.parameter) << c.written;
    EXPECT_EQ(a.bit, c.bit) << c.written;
    EXPECT_EQ(a.cycleIndex(), c.cycleIndex) << c.written;
    // label() gives back the address exactly as written, type suffix included.
    EXPECT_EQ(a.label(), c.written) << c.written;
  }
}

// Type names match only in lower case, and an empty name after the colon is refused the same way.
TEST(Address, UnknownTypesAreNamedWithTheTypesThereAre) {
  for (const char* written : {"0110:float", "0110:", "0110:UINT16"}) {
    const AddressParse parsed = ParseAddress(written);
    EXPECT_FALSE(parsed.address) << written;
    // Each case starts with the four digits and a colon, so everything after them is the type name
    // the message quotes.
    const std::string name = std::string(written).substr(5);
    EXPECT_EQ(parsed.error, "unknown type '" + name + "' in " + written +
                                " (types: uint16, int16, int32, bit, block)");
  }
}

// What the driver refuses to write whatever the value, as far as the text
// tells: the width of a parameter is known only once declared.
TEST(Address, WhatTheDriverCannotWrite) {
  // A block type and parameters F0 to F3 bar every write whatever their type or bit suffix, F5
  // bars it as status, an int32 type bars it by width, and the reset parameter F4 is left open.
  const std::pair<const char*, WriteBar> cases[] = {
      {"0110", WriteBar::kNone},
      {"011003", WriteBar::kNone},
      {"01F4", WriteBar::kNone},  // the reset telegram
      {"01EF", WriteBar::kNone},
      {"01F0:block", WriteBar::kBlock},
      {"01F0", WriteBar::kCycleValue},
      {"07f3:uint16", WriteBar::kCycleValue},
      {"01F203", WriteBar::kCycleValue},
      {"01F5", WriteBar::kStatus},
      {"FFF5:uint16", WriteBar::kStatus},
      {"01F507", WriteBar::kStatus},
      {"0121:int32", WriteBar::kInt32},
      {"0G10", WriteBar::kNone},  // the driver's parser will refuse it
  };
  for (const auto& [written, bar] : cases) {
    const AddressParse parsed = ParseAddress(written);
    ASSERT_TRUE(parsed.address) << written;
    EXPECT_EQ(WriteBarOf(*parsed.address), bar) << written;
  }
}

TEST(Station, HexadecimalFrom00ToFF) {
  // One or two hex digits in either case, with an optional 0x prefix, so a single 7 reads as
  // station 07.
  const std::pair<const char*, int> good[] = {
      {"01", 0x01}, {"1a", 0x1A}, {"FF", 0xFF}, {"0x10", 0x10}, {"7", 7}};
  for (const auto& [written, station] : good) {
    EXPECT_EQ(ParseStation(written).station, station) << written;
  }
  // Empty text, a bare prefix, three digits, a sign, a leading space or a value above FF all give
  // the same message.
  for (const char* written : {"", "0x", "100", "G1", "-1", " 1", "0x100"}) {
    const StationParse parsed = ParseStation(written);
    EXPECT_FALSE(parsed.station) << written;
    EXPECT_EQ(parsed.error, "station '" + std::string(written) +
                                "': expected two hexadecimal digits, 00 "
                                "to FF");
  }
}

TEST(Station, TextAndCycleBlock) {
  // Station text is two upper-case digits with a leading zero, and the cycle block address appends
  // F0 to it.
  EXPECT_EQ(StationText(0x1A), "1A");
  EXPECT_EQ(StationText(7), "07");
  EXPECT_EQ(CycleBlockAddress(0xFA), "FAF0");
}

}  // namespace
}  // namespace melbax::testing

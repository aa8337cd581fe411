/*
 * Checks the simulator's frame helpers against byte strings worked out by hand. It covers the
 * checksum, short replies (10 … 16) and long replies (68 L L 68 … 16), checksum repair after an
 * edit, which indexes carry extension bytes, hex logging, the width table and request decoding.
 * Decoding runs as one parameterized test over a table of frames.
 */
#include "r2600sim/wire.h"

#include <gtest/gtest.h>

#include "bytes.h"
#include "r2600sim/gate_table.h"

namespace r2600sim {
namespace {

using testing::B;

// 0xFA+0x89+0xE0+0x01+0x01+0x00 is 0x265, and only the low byte 0x65 is kept.
TEST(SimWire, ChecksumWrapsAtEightBits) {
  EXPECT_EQ(Checksum(B("FA 89 E0 01 01 00")), 0x65);
  EXPECT_EQ(Checksum({}), 0x00);
}

TEST(SimWire, ShortReplyLayout) {
  // Only the two middle bytes are summed: 0x01+0x80 gives 0x81, and 0xFA+0x88 gives 0x182, which
  // is kept as 0x82.
  EXPECT_EQ(ShortReply(0x01, 0x80), B("10 01 80 81 16"));
  EXPECT_EQ(ShortReply(0xFA, 0x88), B("10 FA 88 82 16"));
}

TEST(SimWire, LongReplyLayout) {
  // Both length bytes count station, status and six data bytes, 8 in all; 01+00+10+01+01+00+34+12
  // sums to 0x59.
  const Bytes data = B("10 01 01 00 34 12");
  EXPECT_EQ(LongReply(0x01, 0x00, data),
            B("68 08 08 68 01 00 10 01 01 00 34 12 59 16"));
}

TEST(SimWire, FixChecksumAfterAChange) {
  Bytes frame = B("68 08 08 68 01 00 10 01 01 00 34 12 59 16");
  // Raising one data byte by one raises the sum by one, so the checksum two bytes later must
  // become 0x5A.
  frame[10] = 0x35;
  FixChecksum(frame);
  EXPECT_EQ(frame[12], 0x5A);
  Bytes short_frame = B("10 01 00 01 16");
  short_frame[2] = 0x80;
  FixChecksum(short_frame);
  EXPECT_EQ(short_frame, B("10 01 80 81 16"));
}

TEST(SimWire, ExtensionBytesFollowEveryIndexOutside30To3F) {
  EXPECT_TRUE(HasExtension(0x2F));
  // 0x30 and 0x3F both lack extension, so the range bounds are inclusive.
  EXPECT_FALSE(HasExtension(0x30));
  EXPECT_FALSE(HasExtension(0x3F));
  EXPECT_TRUE(HasExtension(0x40));
  EXPECT_TRUE(HasExtension(0xF6));
}

TEST(SimWire, HexForLogs) { EXPECT_EQ(Hex(B("10 0a ff")), "10 0A FF"); }

TEST(SimGateTable, FactoryWidths) {
  int counts[4] = {};
  // Each of the 256 indexes adds one to exactly one count, so the four counts must total 256.
  for (int i = 0; i < 256; ++i) {
    ++counts[static_cast<int>(DefaultWidth(static_cast<uint8_t>(i)))];
  }
  EXPECT_EQ(counts[0], 212);
  EXPECT_EQ(counts[1], 17);
  EXPECT_EQ(counts[2], 26);
  EXPECT_EQ(counts[3], 1);
  EXPECT_EQ(DefaultWidth(0x21), Width::kLong);
  EXPECT_EQ(DefaultWidth(0xF2), Width::kByte);
  EXPECT_EQ(DefaultWidth(0xF3), Width::kWord);
  EXPECT_EQ(DefaultWidth(0x0A), Width::kNone);
  EXPECT_EQ(ValueSize(Width::kLong), 4u);
}

struct DecodeCase {
  const char* name;
  const char* frame;
  RequestKind kind;  // kUnknown: refused
  uint8_t station;
  uint8_t index;
  const char* data;  // of a write; for a refused frame, part of the reason
};

class SimDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SimDecode, TakesRequestsApart) {
  const DecodeCase& c = GetParam();
  const Bytes frame = B(c.frame);
  Request request;
  std::string reason;
  const bool valid = DecodeRequest(frame, &request, &reason);
  if (c.kind == RequestKind::kUnknown) {
    EXPECT_FALSE(valid);
    // The reason is matched as a substring, so a refused case names only a telling fragment of it.
    EXPECT_NE(reason.find(c.data), std::string::npos) << reason;
    return;
  }
  ASSERT_TRUE(valid) << reason;
  EXPECT_EQ(request.kind, c.kind);
  EXPECT_EQ(request.station, c.station);
  EXPECT_EQ(request.index, c.index);
  EXPECT_EQ(Bytes(request.data.begin(), request.data.end()), B(c.data));
}

// A short request has no index byte, so the control byte selects it: here 0x89 gives F0, 0x29
// gives F5 and 0x09 gives F4. Each refused frame breaks one rule, such as extension 02 00 where 01
// 00 passes, or 17 as the last byte.
INSTANTIATE_TEST_SUITE_P(
    Frames, SimDecode,
    ::testing::Values(
        DecodeCase{"Cycle", "10 01 89 8A 16", RequestKind::kReadCycle, 0x01,
                   0xF0, ""},
        DecodeCase{"Status", "10 1A 29 43 16", RequestKind::kReadStatus, 0x1A,
                   0xF5, ""},
        DecodeCase{"Reset", "10 FF 09 08 16", RequestKind::kReset, 0xFF, 0xF4,
                   ""},
        DecodeCase{"Read", "68 06 06 68 01 89 10 01 01 00 9C 16",
                   RequestKind::kReadParameter, 0x01, 0x10, ""},
        DecodeCase{"ReadNoExtension", "68 03 03 68 02 89 35 C0 16",
                   RequestKind::kReadParameter, 0x02, 0x35, ""},
        DecodeCase{"Write", "68 08 08 68 01 69 10 01 01 00 34 12 C2 16",
                   RequestKind::kWrite, 0x01, 0x10, "34 12"},
        DecodeCase{"ShortBadSum", "10 01 89 8B 16", RequestKind::kUnknown, 0, 0,
                   "wrong checksum"},
        DecodeCase{"LongBadLength", "68 06 07 68 01 89 10 01 01 00 9C 16",
                   RequestKind::kUnknown, 0, 0, "inconsistent length"},
        DecodeCase{"WrongExtension", "68 06 06 68 01 89 10 01 02 00 9D 16",
                   RequestKind::kUnknown, 0, 0, "extension"},
        DecodeCase{"ReadWithData", "68 04 04 68 01 89 35 07 C6 16",
                   RequestKind::kUnknown, 0, 0, "with data"},
        DecodeCase{"WriteWithoutData", "68 03 03 68 01 69 35 9F 16",
                   RequestKind::kUnknown, 0, 0, "without data"},
        DecodeCase{"NoEnd", "10 01 89 8A 17", RequestKind::kUnknown, 0, 0,
                   "without end"}),
    [](const auto& info) { return info.param.name; });

TEST(SimWire, LittleEndianBothWays) {
  Bytes out;
  // The four bytes are appended lowest first, and reading them back must give the same number.
  PutLittleEndian(out, 0x12345678, 4);
  EXPECT_EQ(out, B("78 56 34 12"));
  EXPECT_EQ(LittleEndian(out), 0x12345678u);
  EXPECT_EQ(LittleEndian(B("FF")), 0xFFu);
}

}  // namespace
}  // namespace r2600sim

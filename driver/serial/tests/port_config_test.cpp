/*
 * Checks the pure line-configuration rules in table form, with each parameterized case named after
 * its own name field: ApplyLineFlags merges a flag word read from the port with a lineFlags word,
 * and ConfigureDcbLine fills the remaining DCB fields from LineSettings. The other helpers are
 * checked the same way: IsNullDeviceName, ReadTimeoutChanges, the mapping between a DCB flag word
 * and what a terminal can do (TerminalControl and DcbFlagsFromTerminal), and CharacterMicros. No
 * case depends on another, since every function is called only with the case's own inputs.
 */
#include "serial/port_config.h"

#include <gtest/gtest.h>

#include <string>

namespace kavi {
namespace {

// ---- lineFlags rules ------------------------------------------------------

struct FlagsCase {
  const char* name;
  uint32_t read;  // as the port reported the flag word
  // The rules word: a bit from either byte can select a rule. For example, DTR enable comes from
  // 0x0001 or 0x0100, and RTS handshake from 0x0002 or 0x0200.
  uint16_t lineFlags;
  // The whole flag word expected back, including bits the rules leave as they were read.
  uint32_t expected;
};

class LineFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(LineFlagsTest, FlagWordAfterTheRules) {
  const FlagsCase& c = GetParam();
  // The streamed value repeats the call so that a failure prints the result in hex, where the
  // single flag bits can be read off.
  EXPECT_EQ(ApplyLineFlags(c.read, c.lineFlags), c.expected)
      << std::hex << "got 0x" << ApplyLineFlags(c.read, c.lineFlags);
}

// The rows decode the bits: 0x0400 (fErrorChar) is always set, DTR enable is 0x10 and handshake
// 0x20, RTS enable is 0x1000, handshake 0x2000 and toggle 0x3000, CTS flow is 0x04, DSR flow 0x08
// and DSR sensitivity 0x40. Rules only OR bits in; with no RTS rule, 0x2000 is cleared. Trace of
// ColdStartOnABarePort: 0x0001 plus base 0x0400, DTR 0x10 and RTS 0x2000 gives 0x2411.
INSTANTIATE_TEST_SUITE_P(
    Rules, LineFlagsTest,
    ::testing::Values(
        // The one value ColdStart sets: DTR 1, Base, RTS 1.
        FlagsCase{"ColdStartOnABarePort", 0x0001, 0x0303, 0x2411},
        // Only the high bit of fRtsControl is set: enable (1) becomes toggle.
        FlagsCase{"ColdStartWithRtsEnabledGivesToggle", 0x1011, 0x0303, 0x3411},
        FlagsCase{"ColdStartWithRtsToggleKeepsToggle", 0x3001, 0x0303, 0x3411},
        FlagsCase{"ColdStartWithRtsHandshakeKeepsIt", 0x2011, 0x0303, 0x2411},
        FlagsCase{"ColdStartKeepsCtsFlowAsRead", 0x0005, 0x0303, 0x2415},
        // Base alone: the high bit of fRtsControl cleared, fErrorChar set.
        FlagsCase{"ZeroFlagsClearRtsHighBit", 0x3000, 0x0000, 0x1400},
        FlagsCase{"ZeroFlagsOnHandshake", 0x2004, 0x0000, 0x0404},
        FlagsCase{"DtrEnableByLowBit", 0x0000, 0x0001, 0x0410},
        FlagsCase{"DtrEnableByHighBit", 0x0000, 0x0100, 0x0410},
        FlagsCase{"DtrHandshake", 0x0000, 0x8000, 0x0420},
        FlagsCase{"DtrEnableWinsOverHandshake", 0x0000, 0x8001, 0x0410},
        FlagsCase{"DtrRulesOnlySetBits", 0x0020, 0x0001, 0x0430},
        FlagsCase{"RtsHandshakeByLowBit", 0x0000, 0x0002, 0x2400},
        FlagsCase{"RtsRuleOnRtsEnabledGivesToggle", 0x1000, 0x0002, 0x3400},
        FlagsCase{"RtsRuleByHighBitOnRtsEnabled", 0x1000, 0x0200, 0x3400},
        FlagsCase{"RtsEnabledStaysWithoutRtsRule", 0x1000, 0x0001, 0x1410},
        FlagsCase{"RtsToggleOverRtsEnabled", 0x1000, 0x1000, 0x3400},
        FlagsCase{"RtsHandshakeByHighBit", 0x0000, 0x0200, 0x2400},
        FlagsCase{"RtsToggleBy1000", 0x0000, 0x1000, 0x3400},
        FlagsCase{"RtsToggleBy2000", 0x0000, 0x2000, 0x3400},
        FlagsCase{"RtsHandshakeWinsOverToggle", 0x0000, 0x1202, 0x2400},
        FlagsCase{"CtsFlow", 0x0000, 0x0010, 0x0404},
        FlagsCase{"DsrFlow", 0x0000, 0x0020, 0x0408},
        FlagsCase{"CtsWinsOverDsr", 0x0000, 0x0030, 0x0404},
        FlagsCase{"DsrSensitivity", 0x0000, 0x4000, 0x0440},
        FlagsCase{"DsrFlowWinsOverSensitivity", 0x0000, 0x4020, 0x0408},
        FlagsCase{"CtsWinsOverSensitivity", 0x0000, 0x4010, 0x0404},
        FlagsCase{"BitsThatSelectNothing", 0x0000, 0x0CCC, 0x0400},
        FlagsCase{"EveryRuleAtOnce", 0x0000, 0xFFFF, 0x2414},
        // fBinary, fOutX, fInX, fNull, fAbortOnError, fTXContinueOnXoff and
        // the reserved bits pass through.
        FlagsCase{"UnnamedBitsStayAsRead", 0xFFFFC3C9, 0x0303, 0xFFFFE7D9},
        FlagsCase{"UnnamedBitsWithRtsEnabled", 0xFFFFD3C9, 0x0303, 0xFFFFF7D9}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- DCB fields -------------------------------------------------------------

struct DcbCase {
  const char* name;
  // A flag word and line fields as the port reported them before the open configures them.
  DcbLine read;
  LineSettings line;
  DcbLine expected;
};

class DcbLineTest : public ::testing::TestWithParam<DcbCase> {};

TEST_P(DcbLineTest, FieldsAfterAFullOpen) {
  const DcbCase& c = GetParam();
  // The rules word is fixed at the cold start's 0x0303, so each row's flags also carry its DTR
  // enable and RTS rule.
  const DcbLine got = ConfigureDcbLine(c.read, c.line, 0x0303);
  EXPECT_EQ(got.baudRate, c.expected.baudRate);
  EXPECT_EQ(got.flags, c.expected.flags) << std::hex << got.flags;
  EXPECT_EQ(got.byteSize, c.expected.byteSize);
  EXPECT_EQ(got.parity, c.expected.parity);
  EXPECT_EQ(got.stopBits, c.expected.stopBits);
  EXPECT_EQ(got.errorChar, c.expected.errorChar);
}

// Its RTS enable (0x1000) turns into toggle under 0x0303, so rows built on it expect 0x3411, or
// 0x3413 once parity is checked.
constexpr DcbLine kRead = {38400, 0x1011, 7, 1, 1, 0};

// LineSettings rows are {rate, byte size, stop bits, parity}, and the DCB rows put parity before
// stop bits. A parity of 2 sets the check bit 0x0002, while parity 0 keeps whatever check bit was
// read. Every row expects 0xFC as the error character. Only the low byte of each setting is used,
// so 0x0107 gives 7. Rate 57600 as int16_t is -7936, which sign-extends to 0xFFFFE100.
INSTANTIATE_TEST_SUITE_P(
    Fields, DcbLineTest,
    ::testing::Values(DcbCase{"ControllerLine",
                              kRead,
                              {9600, 8, 0, 2},
                              {9600, 0x3413, 8, 2, 0, 0xFC}},
                      DcbCase{"NoParityLeavesParityCheckAsRead",
                              {9600, 0x0003, 8, 2, 0, 0},
                              {9600, 8, 0, 0},
                              {9600, 0x2413, 8, 0, 0, 0xFC}},
                      DcbCase{"NoParityDoesNotSwitchCheckOn",
                              {9600, 0x0001, 8, 2, 0, 0},
                              {9600, 8, 0, 0},
                              {9600, 0x2411, 8, 0, 0, 0xFC}},
                      DcbCase{"HighestRateUnchanged",
                              kRead,
                              {32767, 8, 0, 0},
                              {32767, 0x3411, 8, 0, 0, 0xFC}},
                      DcbCase{"RateAbove32767SignExtended",
                              kRead,
                              {static_cast<int16_t>(57600), 8, 0, 0},
                              {0xFFFFE100u, 0x3411, 8, 0, 0, 0xFC}},
                      DcbCase{"OnlyLowBytesOfTheSettings",
                              kRead,
                              {1200, 0x0107, 0x0102, 0x0300},
                              {1200, 0x3411, 7, 0, 2, 0xFC}},
                      DcbCase{"ParityInTheLowByteSwitchesCheckOn",
                              kRead,
                              {1200, 8, 0, 0x0104},
                              {1200, 0x3413, 8, 4, 0, 0xFC}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Names and time-outs ----------------------------------------------------

TEST(NullDeviceName, OnlyExactlyNulOverFourBytes) {
  // Only the exact upper-case name counts: other case, a colon, a longer or shorter name, a
  // prefix, or an empty string are all refused.
  EXPECT_TRUE(IsNullDeviceName("NUL"));
  for (const char* other :
       {"nul", "Nul", "NUL:", "NULL", "NU", "N", "", "COM1", " NUL"}) {
    EXPECT_FALSE(IsNullDeviceName(other)) << other;
  }
}

struct TimeoutCase {
  uint32_t inForce;
  uint32_t timeout;
  // True when the open port's read time-out would be rewritten.
  bool changes;
};

class ReadTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ReadTimeoutTest, WrittenOnlyWhenItDiffersAndIsNoKeepValue) {
  const TimeoutCase& c = GetParam();
  EXPECT_EQ(ReadTimeoutChanges(c.inForce, c.timeout), c.changes);
}

// A new value is written only when it differs from the one in force and is neither 0 nor
// 0xFFFFFFFF, which both mean keep. 0xFFFFFFFE is an ordinary value, and any nonzero value
// replaces an in-force 0.
INSTANTIATE_TEST_SUITE_P(Values, ReadTimeoutTest,
                         ::testing::Values(TimeoutCase{1000, 250, true},
                                           TimeoutCase{1000, 1000, false},
                                           TimeoutCase{1000, 100, true},
                                           TimeoutCase{1000, 0, false},
                                           TimeoutCase{1000, 0xFFFFFFFF, false},
                                           TimeoutCase{0, 5, true},
                                           TimeoutCase{250, 0xFFFFFFFE, true}));

// ---- The flag word on a terminal -------------------------------------------

struct TerminalCase {
  const char* name;
  uint32_t flags;
  TerminalControl expected;
};

class TerminalControlTest : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalControlTest, WhatTheTerminalDoes) {
  EXPECT_EQ(TerminalControlFromDcbFlags(GetParam().flags), GetParam().expected);
}

using enum ModemLine;

// TerminalControl reads {DTR, RTS, hardware flow, parity}. DTR or RTS enable and handshake raise
// their line, disabled drops it, and RTS toggle or the invalid DTR value 3 keep it. CTS flow
// becomes hardware flow. DSR flow maps to nothing, so 0x0449 is read only for its disabled lines.
INSTANTIATE_TEST_SUITE_P(
    Flags, TerminalControlTest,
    ::testing::Values(
        TerminalCase{"AfterColdStartOnABarePort",
                     0x2411,
                     {kRaise, kRaise, false, false}},
        TerminalCase{
            "AfterColdStartWithParity", 0x2413, {kRaise, kRaise, false, true}},
        TerminalCase{"LinesDisabled", 0x0401, {kDrop, kDrop, false, false}},
        TerminalCase{
            "DtrHandshakeRaises", 0x0421, {kRaise, kDrop, false, false}},
        TerminalCase{
            "InvalidDtrModeKeeps", 0x0431, {kKeep, kDrop, false, false}},
        TerminalCase{"RtsEnableRaises", 0x1401, {kDrop, kRaise, false, false}},
        TerminalCase{"RtsToggleKeeps", 0x3411, {kRaise, kKeep, false, false}},
        TerminalCase{
            "CtsFlowIsHardwareFlow", 0x2415, {kRaise, kRaise, true, false}},
        TerminalCase{
            "DsrFlowHasNoEquivalent", 0x0449, {kDrop, kDrop, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DcbFlagsFromTerminal, AsAPortWouldReportThem) {
  // The arguments are {hardware flow, parity, DTR, RTS}. Hardware flow reports CTS flow (0x04)
  // together with RTS handshake (0x2000) whatever the RTS argument, so (true, false, false, false)
  // gives 0x2005. Every result carries 0x0001.
  EXPECT_EQ(DcbFlagsFromTerminal(false, false, false, false), 0x0001u);
  EXPECT_EQ(DcbFlagsFromTerminal(false, true, false, false), 0x0003u);
  EXPECT_EQ(DcbFlagsFromTerminal(false, false, true, true), 0x1011u);
  EXPECT_EQ(DcbFlagsFromTerminal(true, false, true, true), 0x2015u);
  EXPECT_EQ(DcbFlagsFromTerminal(true, false, false, false), 0x2005u);
}

TEST(DcbFlagsFromTerminal, ColdStartFlagsLeaveBothLinesUpWithoutFlowControl) {
  for (const bool dtr : {false, true}) {
    for (const bool rts : {false, true}) {
      // Example with RTS up: 0x1011 under 0x0303 becomes 0x3411, which is RTS toggle and maps to
      // kKeep.
      const uint32_t flags =
          ApplyLineFlags(DcbFlagsFromTerminal(false, false, dtr, rts), 0x0303);
      // A raised RTS reads as enabled and becomes toggle, which a terminal
      // cannot do: the line stays as it is, that is up.
      EXPECT_EQ(TerminalControlFromDcbFlags(flags),
                (TerminalControl{kRaise, rts ? kKeep : kRaise, false, false}))
          << dtr << rts;
    }
  }
}

// One character: start bit, data bits, parity bit, stop bits, at the rate.
TEST(CharacterMicros, FromTheLineSettings) {
  struct Row {
    LineSettings line;
    uint32_t micros;
  };
  // Micros are bits × 1,000,000 / rate, truncated. For 8E1 at 9600: 11 bits give 1145.8, so 1145.
  // A rate of 0 or below gives 0, including 38400 stored as the int16_t -27136.
  const Row rows[] = {
      {{9600, 8, 0, 2}, 1145},   // 8E1: 11 bits
      {{9600, 8, 0, 0}, 1041},   // 8N1: 10 bits
      {{9600, 8, 1, 0}, 1093},   // 8N1.5: 10.5 bits
      {{19200, 7, 2, 1}, 572},   // 7O2: 11 bits
      {{1200, 8, 2, 2}, 10000},  // 8E2: 12 bits
      {{0, 8, 0, 2}, 0},         // no rate: unknown
      {{-27136, 8, 0, 2}, 0},    // 38400 read back as a negative rate
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CharacterMicros(row.line), row.micros) << row.line.baudRate;
  }
}

}  // namespace
}  // namespace kavi

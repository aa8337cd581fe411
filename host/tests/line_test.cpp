/*
 * Checks the conversions between serial line codes and their text forms: parity codes 0 to 4 to
 * names, letters and back; stop-bit codes 0 to 2 to text and counts; the BAUD:DPS short form,
 * parsed and printed; and LineMicros, the time a number of characters take on the line. Each test
 * walks a table of good rows in every direction, then feeds rejected inputs that must give
 * nullopt, nullptr or an error text.
 */
#include "melbax/line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace melbax::testing {
namespace {

// One parity code with its full lower-case name and its one-letter form.
struct ParityRow {
  uint16_t code;
  const char* name;
  char letter;
};

// Every word a program reads or writes for a parity code, both ways.
TEST(Line, ParityWords) {
  const ParityRow rows[] = {{0, "none", 'N'},
                            {1, "odd", 'O'},
                            {2, "even", 'E'},
                            {3, "mark", 'M'},
                            {4, "space", 'S'}};
  for (const ParityRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(ParityName(row.code), nullptr);
    EXPECT_STREQ(ParityName(row.code), row.name);
    EXPECT_EQ(ParityLetter(row.code), row.letter);
    EXPECT_EQ(ParityFromName(row.name), row.code);
    const std::string upper = {static_cast<char>(row.letter)};
    // The lower-case letter and, below, the all-capitals name are made by shifting between ASCII
    // cases.
    const std::string lower = {static_cast<char>(row.letter + 'a' - 'A')};
    std::string shouted = row.name;
    for (char& c : shouted) c = static_cast<char>(c + 'A' - 'a');
    for (const std::string& word :
         {std::string(row.name), upper, lower, shouted}) {
      // ParityFromWord accepts all four spellings: the name, the letter in either case, and the
      // name in capitals.
      EXPECT_EQ(ParityFromWord(word), row.code) << word;
    }
    // A plant file spells the name out, in lower case.
    EXPECT_EQ(ParityFromName(upper), std::nullopt);
    EXPECT_EQ(ParityFromName(shouted), std::nullopt);
  }
  // Code 5 is past the table: no name, and '?' as the letter.
  EXPECT_EQ(ParityName(5), nullptr);
  EXPECT_EQ(ParityLetter(5), '?');
  // Only exact matches count: an empty word, a prefix, a trailing space or extra letters are
  // rejected by both parsers.
  for (const char* word : {"", "ev", "x", "even ", "nones"}) {
    EXPECT_EQ(ParityFromWord(word), std::nullopt) << word;
    EXPECT_EQ(ParityFromName(word), std::nullopt) << word;
  }
}

TEST(Line, StopBitWords) {
  struct Row {
    uint16_t code;
    const char* text;
    double count;
  };
  // Stop-bit codes 0, 1 and 2 stand for 1, 1.5 and 2 stop bits.
  const Row rows[] = {{0, "1", 1.0}, {1, "1.5", 1.5}, {2, "2", 2.0}};
  for (const Row& row : rows) {
    ASSERT_NE(StopBitsText(row.code), nullptr);
    EXPECT_STREQ(StopBitsText(row.code), row.text);
    EXPECT_EQ(StopBitsFromText(row.text), row.code);
    EXPECT_EQ(StopBitsFromCount(row.count), row.code);
  }
  EXPECT_EQ(StopBitsText(3), nullptr);
  // Text must match exactly: "1.0" is not "1", and a comma is not taken as a decimal point.
  for (const char* text : {"", "0", "1.0", "3", "1,5"}) {
    EXPECT_EQ(StopBitsFromText(text), std::nullopt) << text;
  }
  // Counts must be exactly 1, 1.5 or 2.
  for (const double count : {0.0, 1.25, 3.0, -1.0}) {
    EXPECT_EQ(StopBitsFromCount(count), std::nullopt) << count;
  }
}

// BAUD:DPS as melbax scan --settings and r2600-sim --line read it, and
// the text summaries name a setting by.
TEST(Line, ShortFormReadAndWritten) {
  struct Good {
    const char* text;
    LineSettings line;
    const char* written;
  };
  // LineSettings runs baud, data bits, stop-bit code, parity code, so 9600:8E1 is {9600, 8, 0, 2}.
  // The written form uses a space and an upper-case parity letter, as the 1:8e1 row shows.
  const Good good[] = {
      {"9600:8E1", {9600, 8, 0, 2}, "9600 8E1"},
      {"4800:7O2", {4800, 7, 2, 1}, "4800 7O2"},
      {"300:5N1.5", {300, 5, 1, 0}, "300 5N1.5"},
      {"32767:8M1", {32767, 8, 0, 3}, "32767 8M1"},
      {"1200:4S2", {1200, 4, 2, 4}, "1200 4S2"},
      {"1:8e1", {1, 8, 0, 2}, "1 8E1"},
  };
  for (const Good& row : good) {
    const LineSettingsParse parsed = ParseLineSettings(row.text);
    ASSERT_TRUE(parsed.line) << row.text << ": " << parsed.error;
    // memcmp compares the whole struct byte for byte, so every field must match.
    EXPECT_EQ(std::memcmp(&*parsed.line, &row.line, sizeof row.line), 0)
        << row.text;
    EXPECT_EQ(LineSettingsText(*parsed.line), row.written);
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // Only the first two rows pin the full text, which quotes the input; the rest check a substring.
  // The rate must lie between 1 and 32767.
  const Bad bad[] = {
      {"9600", "line setting '9600': expected BAUD:DPS, e.g. 9600:8E1"},
      {"0:8E1",
       "line setting '0:8E1': the rate must be a number from 1 to "
       "32767"},
      {"32768:8E1", "the rate must be a number from 1 to 32767"},
      {"-9600:8E1", "the rate must be a number from 1 to 32767"},
      {"96x0:8E1", "the rate must be a number from 1 to 32767"},
      {":8E1", "the rate must be a number from 1 to 32767"},
      {"9600:9E1",
       "expected data bits 4 to 8, parity N, O, E, M or S and "
       "stop bits 1, 1.5 or 2 after the colon, e.g. 8E1"},
      {"9600:3E1", "expected data bits 4 to 8"},
      {"9600:8E", "expected data bits 4 to 8"},
      {"9600:8X1", "parity must be N, O, E, M or S"},
      {"9600:8E3", "stop bits must be 1, 1.5 or 2"},
      {"9600:8E1.5x", "stop bits must be 1, 1.5 or 2"},
  };
  for (const Bad& row : bad) {
    const LineSettingsParse parsed = ParseLineSettings(row.text);
    EXPECT_FALSE(parsed.line) << row.text;
    EXPECT_NE(parsed.error.find(row.error), std::string::npos)
        << row.text << ": " << parsed.error;
  }
}

// Start bit, data bits, parity bit and stop bits at the rate, rounded up
// to the microsecond.
TEST(Line, TimeOnTheLine) {
  struct Row {
    LineSettings line;
    uint32_t characters;
    uint64_t micros;
  };
  // Bits per character are 1 start bit, the data bits, 1 parity bit unless the parity code is 0,
  // and the stop bits. Micros are characters times bits times 1000000 divided by the rate, rounded
  // up: 6 times 11 divided by 9600 seconds gives 6875. A rate of zero or below gives 0.
  const Row rows[] = {
      {{9600, 8, 0, 2}, 6, 6875},   // 8E1: 11 bits
      {{9600, 8, 0, 2}, 1, 1146},   // 1145.83
      {{9600, 8, 1, 0}, 1, 1094},   // 8N1.5: 10.5 bits, 1093.75
      {{1200, 8, 2, 2}, 1, 10000},  // 8E2: 12 bits
      {{300, 5, 1, 0}, 6, 150000},  // 5N1.5: 7.5 bits
      {{32767, 8, 0, 0}, 0, 0},     // nothing sent, no time
      {{0, 8, 0, 2}, 6, 0},         // no rate: unknown
      {{-27136, 8, 0, 2}, 6, 0},    // 38400 read back as a negative rate
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LineMicros(row.line, row.characters), row.micros)
        << row.line.baudRate << " baud, " << row.characters;
  }
}

}  // namespace
}  // namespace melbax::testing

/*
 * Converts serial line settings between the line record's codes and text. The parity and stop-bit
 * codes index the two tables, and ParseLineSettings builds a record from BAUD:DPS through those
 * lookups. LineSettingsText prints a record back, and LineMicros turns a count of characters into
 * time on the line.
 */
#include "melbax/line.h"

#include <cctype>
#include <charconv>

namespace melbax {
namespace {

constexpr const char* kParityNames[] = {"none", "odd", "even", "mark", "space"};
constexpr uint16_t kParities = 5;

struct StopBits {
  const char* text;
  double count;
};
constexpr StopBits kStopBits[] = {{"1", 1.0}, {"1.5", 1.5}, {"2", 2.0}};
constexpr uint16_t kStopCodes = 3;

}  // namespace

const char* ParityName(uint16_t code) {
  return code < kParities ? kParityNames[code] : nullptr;
}

char ParityLetter(uint16_t code) {
  return code < kParities
             ? static_cast<char>(std::toupper(kParityNames[code][0]))
             : '?';
}

std::optional<uint16_t> ParityFromName(std::string_view name) {
  for (uint16_t code = 0; code < kParities; ++code) {
    if (name == kParityNames[code]) return code;
  }
  return std::nullopt;
}

// Lower-cases the word, then takes a full name or its first letter: "E" and "even" give 2, while
// "ev" and an empty word give nullopt. The five first letters all differ, so a single letter is
// never ambiguous.
std::optional<uint16_t> ParityFromWord(std::string_view word) {
  std::string lower;
  for (const char c : word) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (uint16_t code = 0; code < kParities; ++code) {
    if (lower == kParityNames[code] ||
        (lower.size() == 1 && lower[0] == kParityNames[code][0])) {
      return code;
    }
  }
  return std::nullopt;
}

const char* StopBitsText(uint16_t code) {
  return code < kStopCodes ? kStopBits[code].text : nullptr;
}

std::optional<uint16_t> StopBitsFromText(std::string_view text) {
  for (uint16_t code = 0; code < kStopCodes; ++code) {
    if (text == kStopBits[code].text) return code;
  }
  return std::nullopt;
}

// Exact comparison: 1.5 is exactly representable, so a plant file's 1.5 matches but 1.49 does not.
std::optional<uint16_t> StopBitsFromCount(double bits) {
  for (uint16_t code = 0; code < kStopCodes; ++code) {
    if (bits == kStopBits[code].count) return code;
  }
  return std::nullopt;
}

// Traced for "19200:8N1.5": the rate 19200 lies within 1 to 32767, and the frame "8N1.5" gives 8
// data bits, parity N (0) and stop "1.5" (1). from_chars refuses a leading '+', spaces and
// trailing text such as "9600x". A frame under three characters, such as "8E", is refused, and
// parity is checked before stop bits.
LineSettingsParse ParseLineSettings(std::string_view text) {
  // Appended, not concatenated: g++ 12 at -O3 sees a false overlap in
  // "'" + std::string(...).
  const auto bad = [text](const std::string& why) {
    std::string error = "line setting '";
    // Only the first 40 characters of the text are quoted.
    error.append(text.substr(0, 40)).append("': ").append(why);
    return LineSettingsParse{std::nullopt, std::move(error)};
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return bad("expected BAUD:DPS, e.g. 9600:8E1");
  }
  const std::string_view baudText = text.substr(0, colon);
  const std::string_view frame = text.substr(colon + 1);
  int32_t baud = 0;
  const char* end = baudText.data() + baudText.size();
  const auto [at, ec] = std::from_chars(baudText.data(), end, baud);
  if (baudText.empty() || ec != std::errc() || at != end || baud < kMinBaud ||
      baud > kMaxBaud) {
    return bad("the rate must be a number from " + std::to_string(kMinBaud) +
               " to " + std::to_string(kMaxBaud));
  }
  if (frame.size() < 3 || frame[0] < '0' + kMinDataBits ||
      frame[0] > '0' + kMaxDataBits) {
    return bad("expected data bits " + std::to_string(kMinDataBits) + " to " +
               std::to_string(kMaxDataBits) +
               ", parity N, O, E, M or S and stop bits 1, 1.5 or 2 after "
               "the colon, e.g. 8E1");
  }
  const auto dataBits = static_cast<uint16_t>(frame[0] - '0');
  const std::optional<uint16_t> parity = ParityFromWord(frame.substr(1, 1));
  const std::optional<uint16_t> stop = StopBitsFromText(frame.substr(2));
  if (!parity) return bad("parity must be N, O, E, M or S");
  if (!stop) return bad("stop bits must be 1, 1.5 or 2");
  return {LineSettings{static_cast<int16_t>(baud), dataBits, *stop, *parity},
          {}};
}

std::string LineSettingsText(const LineSettings& line) {
  // Each code is masked to its low byte before lookup: rate 9600, 8 data bits, parity 2 and stop
  // code 0 print "9600 8E1".
  const char* stop = StopBitsText(line.stopBits & 0xFF);
  std::string text = std::to_string(line.baudRate);
  text.append(" ")
      .append(std::to_string(line.byteSize & 0xFF))
      .append(1, ParityLetter(line.parity & 0xFF))
      .append(stop != nullptr ? stop : "?");
  return text;
}

uint64_t LineMicros(const LineSettings& line, uint32_t characters) {
  const int64_t baud = line.baudRate;  // sign-extended, as the port gets it
  if (baud <= 0) return 0;
  // Adding rate - 1 before dividing rounds up: a numerator of 1,100,000 at 9600 baud gives 115,
  // not 114.
  const uint64_t tenthsMicros =
      uint64_t{characters} * KaviCharacterTenths(line) * 100'000u;
  const auto rate = static_cast<uint64_t>(baud);
  return (tenthsMicros + rate - 1) / rate;
}

}  // namespace melbax

// Line settings as people write them: the words of --parity and
// --stop-bits, and the short form BAUD:DPS ("9600:8E1", "4800:7O2",
// "19200:8N1.5") that melbax scan and r2600-sim --line take. Codes are the
// driver's line record's: parity 0 none, 1 odd, 2 even, 3 mark, 4 space;
// stop bits 0 one, 1 one and a half, 2 two.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaviros::cli {

// "none", "odd", "even", "mark", "space" or their first letters, in any
// case.
inline std::optional<uint16_t> ParityCode(std::string_view text) {
  static constexpr std::string_view kNames[] = {"none", "odd", "even", "mark",
                                                "space"};
  std::string lower;
  for (const char c : text) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (uint16_t code = 0; code < 5; ++code) {
    if (lower == kNames[code] ||
        (lower.size() == 1 && lower[0] == kNames[code][0])) {
      return code;
    }
  }
  return std::nullopt;
}

// "1", "1.5" or "2".
inline std::optional<uint16_t> StopBitsCode(std::string_view text) {
  if (text == "1") return 0;
  if (text == "1.5") return 1;
  if (text == "2") return 2;
  return std::nullopt;
}

inline const char* ParityLetter(uint16_t code) {
  static const char* const kLetters[] = {"N", "O", "E", "M", "S"};
  return code < 5 ? kLetters[code] : "?";
}

inline const char* StopBitsText(uint16_t code) {
  static const char* const kTexts[] = {"1", "1.5", "2"};
  return code < 3 ? kTexts[code] : "?";
}

struct LineSetting {
  int32_t baud = 9600;
  uint16_t dataBits = 8;
  uint16_t parity = 2;
  uint16_t stopBits = 0;
  bool operator==(const LineSetting&) const = default;
};

// The line record carries the rate as a signed 16-bit number.
inline constexpr int32_t kMaxBaud = INT16_MAX;

// BAUD:DPS, or the reason it is not one.
struct LineSettingParse {
  std::optional<LineSetting> setting;
  std::string error;
};

inline LineSettingParse ParseLineSetting(std::string_view text) {
  const std::string quoted = "'" + std::string(text.substr(0, 40)) + "'";
  const auto bad = [&quoted](const std::string& why) {
    return LineSettingParse{std::nullopt,
                            "line setting " + quoted + ": " + why};
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return bad("expected BAUD:DPS, e.g. 9600:8E1");
  }
  const std::string_view baudText = text.substr(0, colon);
  const std::string_view frame = text.substr(colon + 1);
  LineSetting setting;
  const char* end = baudText.data() + baudText.size();
  const auto [at, ec] = std::from_chars(baudText.data(), end, setting.baud);
  if (baudText.empty() || ec != std::errc() || at != end || setting.baud < 1 ||
      setting.baud > kMaxBaud) {
    return bad("the rate must be a number from 1 to " +
               std::to_string(kMaxBaud));
  }
  if (frame.size() < 3 || frame[0] < '4' || frame[0] > '8') {
    return bad(
        "expected data bits 4 to 8, parity N, O, E, M or S and stop "
        "bits 1, 1.5 or 2 after the colon, e.g. 8E1");
  }
  setting.dataBits = static_cast<uint16_t>(frame[0] - '0');
  const std::optional<uint16_t> parity = ParityCode(frame.substr(1, 1));
  const std::optional<uint16_t> stop = StopBitsCode(frame.substr(2));
  if (!parity) return bad("parity must be N, O, E, M or S");
  if (!stop) return bad("stop bits must be 1, 1.5 or 2");
  setting.parity = *parity;
  setting.stopBits = *stop;
  return {setting, {}};
}

// "9600 8E1": as summaries name a setting.
inline std::string LineSettingText(const LineSetting& setting) {
  return std::to_string(setting.baud) + " " + std::to_string(setting.dataBits) +
         ParityLetter(setting.parity) + StopBitsText(setting.stopBits);
}

}  // namespace kaviros::cli

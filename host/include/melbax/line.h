// A serial line's settings as the programs name them: the words of parity
// and stop bits, the short form BAUD:DPS ("9600:8E1", "4800:7O2",
// "19200:8N1.5"), the controller's default line, the bounds the line
// record sets, and a character's time on the line. Codes are the line
// record's (kaviros.h): parity 0 none, 1 odd, 2 even, 3 mark, 4 space;
// stop bits 0 one, 1 one and a half, 2 two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kaviros/kaviros.h"
#include "melbax/export.h"

namespace melbax {

// The driver's own default, as GetKaviInfo reports it.
inline constexpr LineSettings kDefaultLine = KAVI_DEFAULT_LINE_SETTINGS;

// The record carries the rate as a signed 16-bit number.
inline constexpr int32_t kMinBaud = 1;
inline constexpr int32_t kMaxBaud = INT16_MAX;
inline constexpr uint16_t kMinDataBits = 4;
inline constexpr uint16_t kMaxDataBits = 8;

// "none", "odd", "even", "mark", "space"; nullptr for another code.
MELBAX_API const char* ParityName(uint16_t code);
// 'N', 'O', 'E', 'M', 'S'; '?' for another code.
MELBAX_API char ParityLetter(uint16_t code);
// Exactly a name ParityName gives.
MELBAX_API std::optional<uint16_t> ParityFromName(std::string_view name);
// A name or its first letter, in any case, as people type them.
MELBAX_API std::optional<uint16_t> ParityFromWord(std::string_view word);

// "1", "1.5", "2"; nullptr for another code.
MELBAX_API const char* StopBitsText(uint16_t code);
MELBAX_API std::optional<uint16_t> StopBitsFromText(std::string_view text);
// 1, 1.5 or 2 as a number, as a plant file holds it.
MELBAX_API std::optional<uint16_t> StopBitsFromCount(double bits);

// BAUD:DPS, or the reason it is not one.
struct LineSettingsParse {
  std::optional<LineSettings> line;
  std::string error;
};
MELBAX_API LineSettingsParse ParseLineSettings(std::string_view text);
// "9600 8E1": as summaries name a setting.
MELBAX_API std::string LineSettingsText(const LineSettings& line);

// The time `characters` characters take on the line, in microseconds,
// rounded up; 0 for a rate the port would refuse.
MELBAX_API uint64_t LineMicros(const LineSettings& line, uint32_t characters);

}  // namespace melbax

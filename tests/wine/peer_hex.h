// Bytes on the peer's text protocol: two upper-case hex digits a byte, the
// same on the Linux peer and its Windows clients.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavi::testing::peer {

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// False on an odd length or a character that is no hex digit.
inline bool ParseHex(std::string_view text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t byte = 0;
    const char* end = text.data() + i + 2;
    const auto [at, ec] = std::from_chars(text.data() + i, end, byte, 16);
    if (ec != std::errc() || at != end) return false;
    bytes->push_back(byte);
  }
  return true;
}

}  // namespace kavi::testing::peer

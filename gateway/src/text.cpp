/*
 * Byte-level UTF-8 checking, counting and log escaping. ValidUtf8 decodes each sequence fully and
 * refuses a bad lead byte, a missing or wrong continuation byte, an overlong form, a surrogate or
 * a code point past U+10FFFF. Utf8Length counts only bytes that are not continuation bytes, so its
 * count is of code points only for text ValidUtf8 accepts. Escaped works on single bytes and knows
 * nothing of UTF-8.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace gateway {

bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // The lead byte needs `extra` more bytes after it: "\xE2\x82" at the end leaves 2 bytes, not
    // more than 2, and fails.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and beyond U+10FFFF are not UTF-8.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (const char c : text) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string Escaped(std::string_view text, size_t most) {
  std::string out;
  const bool cut = text.size() > most;
  // The cut counts input bytes before escaping, so the result can reach four times `most` plus
  // "...".
  if (cut) text = text.substr(0, most);
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    // A backslash is escaped as \x5C too, so an \xNN in the output always stands for an escaped
    // byte.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      char hex[5];
      // "\x", two hex digits and the terminator fill the five bytes exactly.
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace gateway

// Text that came from outside (the network, the plant file): checked
// before it reaches the JSON encoder, and made harmless before it reaches
// a log line or a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

// One character at the front of `text`: its code point and byte count, or
// count 0 when the bytes there are not UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included).
struct Utf8Char {
  char32_t code = 0;
  size_t count = 0;
};
Utf8Char DecodeUtf8Front(std::string_view text);

// C0, DEL and C1.
bool IsControlCharacter(char32_t code);

bool ValidUtf8(std::string_view text);
// How many bytes at the front of `text` are valid UTF-8.
size_t ValidUtf8Prefix(std::string_view text);
// Characters (code points) of valid UTF-8.
size_t Utf8Characters(std::string_view text);
// Valid UTF-8 without control characters.
bool IsPrintable(std::string_view text);

// `text` with control characters and bytes that are not UTF-8 written as
// escapes (\n, \x07, \xff, \u0085): one line, valid UTF-8, whatever came
// in; longer than `most` bytes, cut there with "...".
std::string Printable(std::string_view text, size_t most = std::string::npos);

}  // namespace gateway

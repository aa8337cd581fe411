/*
 * Decodes UTF-8 one character at a time with DecodeUtf8Front, which the validity, printability and
 * escaping functions all walk through; a count of 0 marks bytes that are not UTF-8. Printable
 * always produces output: such a byte becomes a \x escape and decoding resumes one byte later.
 * Utf8Characters only counts bytes that are not continuation bytes, so its count is right only for
 * text that is already valid.
 */
#include "common/text.h"

#include <cstdint>
#include <cstdio>

namespace gateway {

Utf8Char DecodeUtf8Front(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The lead byte's pattern, the sequence's length, and the smallest code
  // point that needs that length (anything below is an overlong form).
  struct Form {
    uint8_t mask;
    uint8_t value;
    size_t count;
    char32_t least;
  };
  static constexpr Form kForms[] = {
      {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  // The masks do not overlap, so at most one form matches. For lead 0xE2, 0xE2 & 0xF0 is 0xE0, the
  // three-byte form, and the code starts as 0x02. Leads 0x80 to 0xBF and 0xF8 to 0xFF match none
  // and fail.
  for (const Form& f : kForms) {
    if ((lead & f.mask) == f.value) form = &f;
  }
  if (form == nullptr) return {};
  const size_t count = form->count;
  char32_t code = lead & static_cast<uint8_t>(~form->mask);
  if (text.size() < count) return {};
  for (size_t i = 1; i < count; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // For example, C0 AF decodes to 0x2F, which is below 0x80 and so rejected as overlong. ED A0 80
  // decodes to 0xD800, a surrogate, and is rejected too.
  if (code < form->least || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return {};
  }
  return {code, count};
}

bool IsControlCharacter(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

bool ValidUtf8(std::string_view text) {
  return ValidUtf8Prefix(text) == text.size();
}

size_t Utf8Characters(std::string_view text) {
  size_t count = 0;
  for (const char c : text) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

size_t ValidUtf8Prefix(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t count = DecodeUtf8Front(text.substr(at)).count;
    if (count == 0) break;
    at += count;
  }
  return at;
}

bool IsPrintable(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Utf8Char d = DecodeUtf8Front(text.substr(at));
    if (d.count == 0 || IsControlCharacter(d.code)) return false;
    at += d.count;
  }
  return true;
}

std::string Printable(std::string_view text, size_t most) {
  // The cut is by bytes and may split a character. With most 2, "aé" keeps "a" and a lone 0xC3,
  // which fails to decode and comes out as "a\xc3...".
  const bool cut = text.size() > most;
  if (cut) text = text.substr(0, most);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Utf8Char d = DecodeUtf8Front(text.substr(at));
    char escape[16];
    if (d.count == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x",
                    static_cast<uint8_t>(text[at]));
      out += escape;
      ++at;
      continue;
    }
    if (d.code == '\n') {
      out += "\\n";
    } else if (d.code == '\r') {
      out += "\\r";
    } else if (d.code == '\t') {
      out += "\\t";
    } else if (d.code < 0x80 && IsControlCharacter(d.code)) {
      std::snprintf(escape, sizeof escape, "\\x%02x",
                    static_cast<unsigned>(d.code));
      out += escape;
    } else if (IsControlCharacter(d.code)) {
      std::snprintf(escape, sizeof escape, "\\u%04x",
                    static_cast<unsigned>(d.code));
      out += escape;
    } else {
      out.append(text.substr(at, d.count));
    }
    at += d.count;
  }
  if (cut) out += "...";
  return out;
}

}  // namespace gateway

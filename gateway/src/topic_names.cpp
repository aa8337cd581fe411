/*
 * Checks names that become one level of an MQTT topic and renders any text for messages, all over
 * one UTF-8 decoder. DecodeFront reads one code point at a time; TopicNameError walks a name with
 * it and stops at the first bad character, then checks the length and the words each level
 * reserves. IsPrintable and Printable step through text the same way and share IsControl, so what
 * IsPrintable refuses is what Printable escapes.
 */
#include "topic_names.h"

#include <cstdint>
#include <cstdio>

namespace gateway {
namespace {

// One character at the front of `text`: its code point and byte count, or
// count 0 when the bytes there are not UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included).
struct Decoded {
  char32_t code = 0;
  size_t count = 0;
};

Decoded DecodeFront(std::string_view text) {
  // byte(0) is read unchecked: every caller passes text starting at an index inside its string, so
  // it is not empty.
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
  // The three patterns are disjoint, so at most one matches: 0xE2 & 0xF0 is 0xE0, the three-byte
  // form, while 0x80 to 0xBF and 0xF8 upward match none.
  static constexpr Form kForms[] = {
      {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& f : kForms) {
    if ((lead & f.mask) == f.value) form = &f;
  }
  if (form == nullptr) return {};
  const size_t count = form->count;
  // ~mask clears the length marker and keeps the payload bits: 0xE2 gives 0x02.
  char32_t code = lead & static_cast<uint8_t>(~form->mask);
  // A sequence cut short by the end of the text counts as invalid.
  if (text.size() < count) return {};
  for (size_t i = 1; i < count; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte least of 0x80, and is refused as overlong.
  if (code < form->least || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return {};
  }
  return {code, count};
}

bool IsControl(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The words of the layout a name at `level` would collide with.
std::string Reserved(std::string_view name, TopicLevel level) {
  if (level == TopicLevel::kLine && name == "status") {
    return "is reserved: it would clash with the gateway's status topic";
  }
  if (level == TopicLevel::kVariable) {
    if (name == "status") {
      return "is reserved: it would clash with the line's status topic";
    }
    if (name == "set" || name == "result") {
      return "is reserved: topics ending in /set and /set/result carry "
             "write requests and their results";
    }
  }
  return {};
}

}  // namespace

std::string TopicNameError(std::string_view name, TopicLevel level) {
  if (name.empty()) return "is empty";
  // Each position is checked in turn and the first offending character decides the message, so
  // "a/b\x01" reports the '/'.
  for (size_t at = 0; at < name.size();) {
    const Decoded d = DecodeFront(name.substr(at));
    if (d.count == 0) return "is not valid UTF-8";
    if (IsControl(d.code)) return "holds a control character";
    // For a multi-byte character c is its lead byte, which Allowed refuses, so the message quotes
    // the whole character, not a broken piece of it.
    const char c = name[at];
    if (c == '/') return "holds '/', the topic level separator";
    if (c == '+' || c == '#') {
      return std::string("holds '") + c + "', an MQTT wildcard";
    }
    if (!Allowed(c)) {
      return "holds '" + std::string(name.substr(at, d.count)) +
             "': only ASCII letters, digits, '-', '_' and '.' may be used";
    }
    at += d.count;
  }
  // Every character reaching here passed Allowed, which admits ASCII only, so this byte count is
  // also the character count.
  if (name.size() > kMaxTopicName) {
    return "is longer than " + std::to_string(kMaxTopicName) + " characters";
  }
  // Only the line and variable levels reserve words, and the match is exact: "Status" passes.
  return Reserved(name, level);
}

size_t Utf8Length(std::string_view text) {
  // Counts bytes, not characters, and stops at the first invalid sequence: "ab\xFFcd" gives 2.
  size_t at = 0;
  while (at < text.size()) {
    const size_t count = DecodeFront(text.substr(at)).count;
    if (count == 0) break;
    at += count;
  }
  return at;
}

bool IsPrintable(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Decoded d = DecodeFront(text.substr(at));
    if (d.count == 0 || IsControl(d.code)) return false;
    at += d.count;
  }
  return true;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Decoded d = DecodeFront(text.substr(at));
    char escape[16];
    // An invalid byte is escaped alone and decoding resumes at the next byte, so one bad byte
    // cannot swallow valid text after it.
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
    } else if (d.code < 0x80 && IsControl(d.code)) {
      std::snprintf(escape, sizeof escape, "\\x%02x",
                    static_cast<unsigned>(d.code));
      out += escape;
    } else if (IsControl(d.code)) {
      std::snprintf(escape, sizeof escape, "\\u%04x",
                    static_cast<unsigned>(d.code));
      out += escape;
    } else {
      out.append(text.substr(at, d.count));
    }
    at += d.count;
  }
  return out;
}

}  // namespace gateway

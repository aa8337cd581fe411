/*
 * Decides whether a name may become one topic level, returning an empty string when it may and a
 * phrase of reasons when it may not. TopicNameError walks the name one UTF-8 character at a time.
 * It refuses bad encoding, control characters, '/', the MQTT wildcards and anything outside a
 * small ASCII set, then checks the length, and last asks Reserved about words the topic layout
 * already uses at that level.
 */
#include "plant/topic_names.h"

#include "common/text.h"

namespace gateway {
namespace {

// Only bytes below 0x80 can pass, so any multi-byte UTF-8 character is refused by the caller.
bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The words of the layout a name at `level` would collide with.
std::string Reserved(std::string_view name, TopicLevel level) {
  // Only the line and variable levels have reserved words; prefix and gateway names always pass
  // here.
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
  for (size_t at = 0; at < name.size();) {
    const Utf8Char d = DecodeUtf8Front(name.substr(at));
    if (d.count == 0) return "is not valid UTF-8";
    if (IsControlCharacter(d.code)) return "holds a control character";
    // Only the first byte of the character is tested. For a multi-byte character that byte is
    // above 0x7F and fails Allowed, and the message then quotes all d.count bytes of it.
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
  // name.size() counts bytes, but every character that reaches here is a single ASCII byte, so 64
  // bytes means 64 characters.
  if (name.size() > kMaxTopicName) {
    return "is longer than " + std::to_string(kMaxTopicName) + " characters";
  }
  return Reserved(name, level);
}

}  // namespace gateway

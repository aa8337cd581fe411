// What a name may be where it becomes one level of a topic
// (<prefix>/<gateway>/<line>/<variable>), and how text from outside is
// shown in a message. The plant file and the topic code share these rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

enum class TopicLevel { kPrefix, kGateway, kLine, kVariable };

inline constexpr size_t kMaxTopicName = 64;

// Empty when `name` may stand at `level`; otherwise why not, as a phrase
// that follows the name ("holds '/', the topic level separator").
std::string TopicNameError(std::string_view name, TopicLevel level);

// How many bytes at the front of `text` are valid UTF-8.
size_t Utf8Length(std::string_view text);

// Valid UTF-8 without control characters (C0, DEL, C1).
bool IsPrintable(std::string_view text);

// `text` with control characters and bytes that are not UTF-8 written as
// escapes (\n, \x07, \xff, \u0085): one line, valid UTF-8, whatever came in.
std::string Printable(std::string_view text);

}  // namespace gateway

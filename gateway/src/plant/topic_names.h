// What a name may be where it becomes one level of a topic
// (<prefix>/<gateway>/<line>/<variable>). The plant file and the topic code
// share this rule.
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

}  // namespace gateway

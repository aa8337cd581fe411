// Text that came from outside (the network, the plant file): checked
// before it reaches the JSON encoder, and made harmless before it reaches
// a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

bool ValidUtf8(std::string_view text);
// Characters (code points) of valid UTF-8.
size_t Utf8Length(std::string_view text);
// Printable ASCII as it is; anything else as \xNN; longer than `most`
// bytes cut with "...". Safe for a log line and for JSON.
std::string Escaped(std::string_view text, size_t most = 80);

}  // namespace gateway

// Logs to stderr with levels; under systemd each line carries the
// journal's priority prefix instead of a word.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

enum class Level { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

std::optional<Level> LevelFromName(std::string_view name);
void SetLogLevel(Level level);
bool LogEnabled(Level level);
void Log(Level level, const std::string& text);

}  // namespace gateway

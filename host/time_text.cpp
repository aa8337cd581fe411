/*
 * Formats a system_clock time either as a UTC timestamp to the millisecond ending in Z, or as a
 * local time of day to the microsecond.
 */
#include "melbax/time_text.h"

#include <cstdio>
#include <ctime>

namespace melbax {

std::string FormatTime(std::chrono::system_clock::time_point time,
                       TimeStyle style) {
  using std::chrono::floor;
  using std::chrono::microseconds;
  using std::chrono::seconds;
  // Floored, so that a time before 1970 still counts its fraction forward.
  const auto whole = floor<seconds>(time);
  // For -1500 microseconds, whole is -1 s and micros is 998500, which the UTC form cuts to .998.
  // Truncating toward zero instead would leave a negative remainder.
  const auto micros = floor<microseconds>(time - whole).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(whole);
  std::tm parts{};
  char text[64];
  if (style == TimeStyle::kLocalClock) {
    localtime_r(&t, &parts);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", parts.tm_hour,
                  parts.tm_min, parts.tm_sec, static_cast<long long>(micros));
    return text;
  }
  gmtime_r(&t, &parts);
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(micros / 1000));
  return text;
}

}  // namespace melbax

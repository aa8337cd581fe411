// The one way the programs write a point in time.
#pragma once

#include <chrono>
#include <string>

#include "melbax/export.h"

namespace melbax {

enum class TimeStyle {
  // "2024-05-01T12:03:07.123Z": ISO 8601 in UTC to the millisecond, for
  // everything read by programs (JSON, CSV, MQTT).
  kUtc,
  // "14:03:07.123456": the local time of day to the microsecond, for a
  // person watching telegrams and messages go by.
  kLocalClock,
};

MELBAX_API std::string FormatTime(std::chrono::system_clock::time_point time,
                                  TimeStyle style = TimeStyle::kUtc);

}  // namespace melbax

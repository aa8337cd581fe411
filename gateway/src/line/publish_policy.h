// When a variable's value is published, and with which quality. Pure:
// time comes in as an argument.
//
// Qualities: "good" (read from the controller within the freshness
// bound), "stale" (the last read was good, but is older than the bound:
// nobody has read the value lately), "failed" (the last attempt failed).
// The freshness bound of a variable is max(3 x its interval, the line's
// slow pace + its reply time-out + one second).
//
// A value is published when it was never published, its quality or error
// changed, a good value moved past the deadband (any change with deadband
// 0), or the heartbeat is due, whatever the deadband.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "line/scheduler.h"
#include "plant/plant.h"

namespace gateway {

using WallClock = std::chrono::system_clock;

enum class Quality { kGood, kStale, kFailed };
const char* QualityName(Quality quality);

// What a variable last came to.
struct Sample {
  std::optional<int64_t> raw;  // the last good raw value
  // Its engineering value, computed once where the raw value is read, for
  // every door to show as it is.
  std::optional<double> value;
  bool lastOk = false;  // whether the last attempt read it
  int32_t result = 0;   // of the last attempt when it failed
  melbax::Cause cause = melbax::Cause::kNone;  // likewise
  std::string error;                // of the last attempt when it failed
  WallClock::time_point attemptAt;  // wall time of the last attempt
  std::optional<WallClock::time_point> goodAt;  // of the last good read
  SteadyTime goodAtSteady;
};

std::chrono::milliseconds FreshnessBound(const VariableConfig& v,
                                         const LineConfig& line);

Quality QualityOf(const Sample& sample, SteadyTime now,
                  std::chrono::milliseconds bound);

// What was last published of a variable.
struct Published {
  bool any = false;
  Quality quality = Quality::kFailed;
  std::optional<double> value;
  std::string error;
  SteadyTime at;
};

bool ShouldPublish(const VariableConfig& v, const Published& last,
                   Quality quality, std::optional<double> value,
                   const std::string& error, SteadyTime now);

// When this variable next needs a look without a read: its heartbeat, or
// the moment its good value turns stale.
SteadyTime NextCheck(const VariableConfig& v, const Published& last,
                     const Sample& sample, std::chrono::milliseconds bound);

}  // namespace gateway

/*
 * Decides a variable's quality from its last sample and the time, and whether and when that state
 * is published. FreshnessBound gives the age past which a good read counts as stale, and QualityOf
 * measures the sample against it. ShouldPublish compares a candidate state with the last Published
 * record. NextCheck gives the time at which a variable needs a look without a new read. Each
 * function takes the time as an argument and keeps no state of its own.
 */
#include "line/publish_policy.h"

#include <algorithm>
#include <cmath>

namespace gateway {

const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::kGood:
      return "good";
    case Quality::kStale:
      return "stale";
    case Quality::kFailed:
      return "failed";
  }
  // Reached only for a value outside the three enumerators, which is then reported as failed.
  return "failed";
}

// Example: an interval of 500 ms on a line with a slow pace of 5000 ms and a 1000 ms time-out
// gives max(1500, 7000) = 7000 ms.
std::chrono::milliseconds FreshnessBound(const VariableConfig& v,
                                         const LineConfig& line) {
  // The second covers a transaction in progress on top of the slow pace.
  return std::max(
      std::chrono::milliseconds(3 * v.intervalMs),
      std::chrono::milliseconds(line.slowPollMs + line.timeoutMs + 1000));
}

Quality QualityOf(const Sample& sample, SteadyTime now,
                  std::chrono::milliseconds bound) {
  // A failed last attempt is reported as failed, however recent the last good read is.
  if (!sample.lastOk) return Quality::kFailed;
  if (now - sample.goodAtSteady > bound) return Quality::kStale;
  return Quality::kGood;
}

bool ShouldPublish(const VariableConfig& v, const Published& last,
                   Quality quality, std::optional<double> value,
                   const std::string& error, SteadyTime now) {
  // A first publish or a change of quality always goes out, before the heartbeat or the deadband
  // is looked at.
  if (!last.any || last.quality != quality) return true;
  if (now - last.at >= std::chrono::seconds(v.heartbeatS)) return true;
  // A failed variable is sent again between heartbeats only when its error text changed; its value
  // is not compared.
  if (quality == Quality::kFailed) return error != last.error;
  // Stale values wait for the heartbeat.
  if (quality != Quality::kGood) return false;
  // When either side has no value, publish only if exactly one of them has one.
  if (!value || !last.value) return value.has_value() != last.value.has_value();
  if (v.deadband == 0) return *value != *last.value;
  // Example with deadband 0.5: 20.0 to 20.5 is not published (not more than 0.5), while 20.0 to
  // 20.6 is.
  return std::fabs(*value - *last.value) > v.deadband;
}

SteadyTime NextCheck(const VariableConfig& v, const Published& last,
                     const Sample& sample, std::chrono::milliseconds bound) {
  // Before the first publish there is no timed check, so the first publish has to come from a
  // read.
  if (!last.any) return SteadyTime::max();
  SteadyTime next = last.at + std::chrono::seconds(v.heartbeatS);
  // A stale deadline is added only while the published quality is good and the last attempt
  // succeeded; otherwise only the heartbeat counts.
  if (last.quality == Quality::kGood && sample.lastOk) {
    // Turns stale one tick after the bound.
    next = std::min(next,
                    sample.goodAtSteady + bound + std::chrono::milliseconds(1));
  }
  return next;
}

}  // namespace gateway

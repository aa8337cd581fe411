// Where a line worker's news goes: the topic profile it is published in.
// Called from the line's thread with its publish lock held (Result also
// from the broker's thread), so an implementation must not call back into
// the line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "line/line_health.h"
#include "line/publish_policy.h"
#include "line/request.h"
#include "plant/plant.h"

namespace gateway {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // A value the publish policy lets out (or a republish of it).
  virtual void Value(const LineConfig& line, size_t variable,
                     const Sample& sample, Quality quality) = 0;
  // The line's health, when due.
  virtual void Health(const LineConfig& line, const HealthReport& health) = 0;
  // The answer to a write request.
  virtual void Result(const LineConfig& line, size_t variable,
                      const SetResult& result) = 0;
  // After each read of a station, once its values went out: whether it
  // answered, and whether it has failed often enough to be polled slowly.
  // A lost port reports every station unanswered and slow.
  virtual void Station(const LineConfig& line, int station, bool answered,
                       bool slow) = 0;
  // Each read of a variable, whether or not its value goes out (the
  // publish lock held): for a view of when it was last read. The profiles
  // ignore it.
  virtual void Sampled(const LineConfig& /*line*/, size_t /*variable*/,
                       const Sample& /*sample*/) {}
  // After each command on the line (a read, a write, a read-back), without
  // the publish lock: for counters, so it must be quick. The profiles
  // ignore it.
  virtual void Exchange(const LineConfig& /*line*/, bool /*ok*/,
                        int /*retries*/, std::chrono::nanoseconds /*took*/) {}
};

}  // namespace gateway

// How fast stored values go out again after a reconnect: at most
// `perSecond` on average, in bursts of at most a twentieth of a second's
// worth, and never more than `window` unacknowledged at once, so that
// history never fills the broker link's in-flight slots that live values
// need. Pure: time comes in as an argument.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace gateway::store {

using SteadyPoint = std::chrono::steady_clock::time_point;

class ReplayPacer {
 public:
  ReplayPacer(int64_t perSecond, size_t window);

  // A replay begins: the burst is available at once.
  void Start(SteadyPoint now);
  // How many may go now, with `inFlight` sent and not yet acknowledged.
  size_t Allowed(SteadyPoint now, size_t inFlight);
  void Sent(size_t count);
  // When the next one may go, if the window has room.
  SteadyPoint NextAt(SteadyPoint now);

  size_t burst() const { return burst_; }

 private:
  void Refill(SteadyPoint now);

  int64_t perSecond_;
  size_t window_;
  size_t burst_;
  double tokens_ = 0;
  SteadyPoint at_{};
};

}  // namespace gateway::store

/*
 * A token bucket for replaying stored values: tokens refill at perSecond_ per second up to burst_,
 * and Allowed also caps a send by the room left in the unacknowledged window. A caller runs Start
 * when a replay begins, then Allowed, sends that many, reports them with Sent, and asks NextAt
 * when to look again.
 */
#include "store/replay_pacer.h"

#include <algorithm>
#include <cmath>

namespace gateway::store {

// Arguments below 1 become 1; the burst is a twentieth of the rate, at least one: 1000 per second
// gives 50, and 10 per second gives 1.
ReplayPacer::ReplayPacer(int64_t perSecond, size_t window)
    : perSecond_(std::max<int64_t>(perSecond, 1)),
      window_(std::max<size_t>(window, 1)),
      burst_(static_cast<size_t>(std::max<int64_t>(perSecond_ / 20, 1))) {}

void ReplayPacer::Start(SteadyPoint now) {
  tokens_ = static_cast<double>(burst_);
  at_ = now;
}

void ReplayPacer::Refill(SteadyPoint now) {
  // A time that does not move forward adds nothing, so a repeated or earlier `now` cannot subtract
  // tokens.
  if (now <= at_) return;
  const double seconds = std::chrono::duration<double>(now - at_).count();
  tokens_ = std::min(static_cast<double>(burst_),
                     tokens_ + seconds * static_cast<double>(perSecond_));
  at_ = now;
}

size_t ReplayPacer::Allowed(SteadyPoint now, size_t inFlight) {
  Refill(now);
  if (inFlight >= window_) return 0;
  return std::min(static_cast<size_t>(std::floor(tokens_)), window_ - inFlight);
}

void ReplayPacer::Sent(size_t count) {
  tokens_ = std::max(0.0, tokens_ - static_cast<double>(count));
}

SteadyPoint ReplayPacer::NextAt(SteadyPoint now) {
  Refill(now);
  if (tokens_ >= 1) return now;
  // With 0.4 tokens at 100 per second the wait is 6 ms; the extra microsecond makes up for
  // duration_cast truncating, so Refill at the returned time reaches a whole token.
  const double wait = (1 - tokens_) / static_cast<double>(perSecond_);
  return now +
         std::chrono::duration_cast<SteadyPoint::duration>(
             std::chrono::duration<double>(wait)) +
         std::chrono::microseconds(1);
}

}  // namespace gateway::store

/*
 * Chooses a line's next action from per-member due times and per-station failure counts. Next is
 * const and only reads that state. The caller carries out the action and reports back through
 * ReadDone or WriteDone with the time it ended. Those calls move the due times, count failures in
 * a row, and rotate a slow station's turn. Restart makes every unit due and clears the failure
 * counts.
 */
#include "line/scheduler.h"

#include <algorithm>

namespace gateway {

Scheduler::Scheduler(std::vector<ScheduledUnit> units,
                     std::chrono::milliseconds slowPace, SteadyTime start)
    : units_(std::move(units)), slowPace_(slowPace) {
  // next_ runs parallel to units_, and each inner vector runs parallel to that unit's intervals,
  // with every member first due at start.
  next_.resize(units_.size());
  for (size_t u = 0; u < units_.size(); ++u) {
    next_[u].assign(units_[u].intervals.size(), start);
    // Stations are created from the units; each station lists its unit indexes in ascending order.
    stations_[units_[u].station].units.push_back(u);
  }
}

SteadyTime Scheduler::Due(size_t u) const {
  const Station& station = stations_.at(units_[u].station);
  if (station.failuresInRow >= kSlowAfterFailures) {
    // Only the station's unit whose turn it is, once per slow pace.
    if (station.units[station.turn % station.units.size()] != u) {
      return SteadyTime::max();
    }
    // Only one unit of a slow station is due at a time, a slow pace after the station's last
    // attempt.
    return station.lastAttempt + slowPace_;
  }
  const auto& next = next_[u];
  // A unit with no intervals is never due.
  return next.empty() ? SteadyTime::max()
                      : *std::min_element(next.begin(), next.end());
}

Scheduler::Action Scheduler::Next(SteadyTime now, bool writeWaiting) const {
  // units_.size() means no unit is due at all; the strict < gives ties to the lowest index.
  size_t earliest = units_.size();
  SteadyTime earliestDue = SteadyTime::max();
  for (size_t u = 0; u < units_.size(); ++u) {
    const SteadyTime due = Due(u);
    if (due < earliestDue) {
      earliestDue = due;
      earliest = u;
    }
  }
  // Reads owed since the last write come before the next one.
  const bool owed = earliest < units_.size() && earliestDue <= lastWriteEnd_;
  // The unit field is not used for a write.
  if (writeWaiting && !owed) return {Action::Kind::kWrite, 0, now};
  if (earliest < units_.size() && earliestDue <= now) {
    return {Action::Kind::kRead, earliest, now};
  }
  // With no unit ever due, the wait lasts until the maximum time.
  return {Action::Kind::kWait, 0, earliestDue};
}

void Scheduler::ReadDone(size_t u, bool ok, SteadyTime now) {
  Station& station = stations_.at(units_[u].station);
  const bool wasSlow = station.failuresInRow >= kSlowAfterFailures;
  station.lastAttempt = now;
  // Each slow attempt moves the turn on, whether it succeeds or fails.
  if (wasSlow) ++station.turn;
  if (ok) {
    station.failuresInRow = 0;
    if (wasSlow) {
      // Back: everything of the station is read again at once.
      for (size_t other : station.units) {
        if (other == u) continue;
        std::fill(next_[other].begin(), next_[other].end(), now);
      }
    }
  } else if (++station.failuresInRow == kSlowAfterFailures) {
    // The slow turns begin with the unit after the one that just failed.
    const auto at = std::find(station.units.begin(), station.units.end(), u);
    station.turn = static_cast<size_t>(at - station.units.begin()) + 1;
  }
  auto& next = next_[u];
  for (size_t m = 0; m < next.size(); ++m) {
    // After a slow attempt every member is advanced, including members that were not yet due.
    if (next[m] > now && !wasSlow) continue;  // a member not yet due
    next[m] += units_[u].intervals[m];
    // A unit that fell behind restarts from now instead of catching up. Example: with an interval
    // of 1000, next at 0 and now at 5200, 1000 is still behind, so next becomes 6200.
    if (next[m] < now) next[m] = now + units_[u].intervals[m];
  }
}

void Scheduler::WriteDone(SteadyTime now) { lastWriteEnd_ = now; }

void Scheduler::Restart(SteadyTime now) {
  for (auto& next : next_) std::fill(next.begin(), next.end(), now);
  // turn and lastAttempt are kept; the zeroed counts alone make no station slow.
  for (auto& [number, station] : stations_) station.failuresInRow = 0;
  // No reads are owed to a write before the restart.
  lastWriteEnd_ = SteadyTime::min();
}

bool Scheduler::Slow(int station) const {
  return FailuresInRow(station) >= kSlowAfterFailures;
}

int Scheduler::FailuresInRow(int station) const {
  const auto found = stations_.find(station);
  // An unknown station counts as zero failures.
  return found == stations_.end() ? 0 : found->second.failuresInRow;
}

}  // namespace gateway

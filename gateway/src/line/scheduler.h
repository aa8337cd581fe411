// What a line does next: which read is due, when a write may go, when to
// wake. Pure: time comes in as an argument, nothing sleeps or locks.
//
// - Each variable has its interval; the variables of one exchange (the
//   cycle values F0-F3 of a station, read with one block read) form a unit,
//   due when its first member is.
// - A station that failed kSlowAfterFailures exchanges in a row is slow:
//   one of its units is tried per slow pace, in turn, so that every
//   variable of it is tried again; once it answers, its variables are due
//   at once.
// - Writes go ahead of reads, but between two writes every unit that was
//   due when the first ended is read: a burst of writes delays a read by
//   at most one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

namespace gateway {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline constexpr int kSlowAfterFailures = 3;

struct ScheduledUnit {
  int station = 0;
  std::vector<std::chrono::milliseconds> intervals;  // one per member
};

class Scheduler {
 public:
  Scheduler(std::vector<ScheduledUnit> units,
            std::chrono::milliseconds slowPace, SteadyTime start);

  struct Action {
    enum class Kind { kRead, kWrite, kWait };
    Kind kind = Kind::kWait;
    size_t unit = 0;   // kRead
    SteadyTime until;  // kWait: nothing is due before
  };
  Action Next(SteadyTime now, bool writeWaiting) const;

  // A read of `unit` ended at `now`.
  void ReadDone(size_t unit, bool ok, SteadyTime now);
  void WriteDone(SteadyTime now);
  // The port is back: every unit due now, no station slow.
  void Restart(SteadyTime now);

  bool Slow(int station) const;
  int FailuresInRow(int station) const;

 private:
  struct Station {
    int failuresInRow = 0;
    SteadyTime lastAttempt;
    size_t turn = 0;  // index into its units: the next one a slow pace tries
    std::vector<size_t> units;
  };
  SteadyTime Due(size_t unit) const;

  std::vector<ScheduledUnit> units_;
  std::vector<std::vector<SteadyTime>> next_;  // per unit, per member
  std::map<int, Station> stations_;
  std::chrono::milliseconds slowPace_;
  SteadyTime lastWriteEnd_ = SteadyTime::min();
};

}  // namespace gateway

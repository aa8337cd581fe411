/*
 * Accumulates a line's counters and per-station failure state from each read, write and port
 * event. Due turns these into a HealthReport when the summary key changed, when kStatusEvery has
 * elapsed, or when a report is forced. state() ranks a lost port above any station with failures
 * in a row.
 */
#include "line/line_health.h"

namespace gateway {

void LineHealth::Read(int station, bool ok, const std::string& error,
                      int failuresInRow, bool slow) {
  ++transactions_;
  if (!ok) ++failures_;
  Station& s = stations_[station];
  s.failuresInRow = failuresInRow;
  s.slow = slow;
  // lastError survives later successes, but Due shows it only while failuresInRow is non-zero.
  if (!ok) s.lastError = error;
}

void LineHealth::Wrote(bool ok) {
  ++transactions_;
  ++writes_;
  if (!ok) ++failures_;
}

void LineHealth::PortLost(const std::string& why) {
  portLost_ = true;
  portError_ = why;
}

void LineHealth::PortBack() {
  portLost_ = false;
  portError_.clear();
  for (auto& [number, s] : stations_) {
    s.failuresInRow = 0;
    s.slow = false;
  }
}

const char* LineHealth::state() const {
  if (portLost_) return "port-lost";
  for (const auto& [number, s] : stations_) {
    if (s.failuresInRow > 0) return "failing";
  }
  return "ok";
}

std::optional<HealthReport> LineHealth::Due(SteadyTime now, bool force) {
  // Only a change, or the counters' turn, makes a report: this runs after
  // every exchange.
  std::string key = std::string(state()) + '\n' + portError_ +
                    (subscribed_ ? (*subscribed_ ? "\n+" : "\n-") : "");
  for (const auto& [number, s] : stations_) {
    if (s.failuresInRow == 0) continue;
    key +=
        '\n' + std::to_string(number) + (s.slow ? " slow " : " ") + s.lastError;
  }
  // Without force, an unchanged key within kStatusEvery yields nothing: with reports at 0 s, an
  // unchanged key gives nothing at 4 s and a report at 10 s.
  if (!force && key == lastKey_ && now - lastAt_ < kStatusEvery) {
    return std::nullopt;
  }
  lastKey_ = std::move(key);
  lastAt_ = now;
  HealthReport report{state(),    transactions_, failures_, writes_,
                      portError_, subscribed_,   {}};
  for (const auto& [number, s] : stations_) {
    if (s.failuresInRow == 0) continue;
    report.failing.push_back({number, s.failuresInRow, s.slow, s.lastError});
  }
  return report;
}

}  // namespace gateway

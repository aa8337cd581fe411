/*
 * Keeps one Snapshot of what the lines report, guarded by a single mutex: each setter takes the
 * lock and updates it, and most bump its version through ChangedLocked, which wakes the threads
 * blocked in WaitPast. Take copies the snapshot under the lock and asks the journal for its
 * figures after releasing it. Replant rebuilds the line list from a plant and carries over what a
 * line showed when its port and variables are unchanged. Counters, trends, waiting writes,
 * deliveries and door metrics change without a version bump, so they never wake a waiting stream
 * on their own.
 */
#include "web/web_state.h"

#include <algorithm>
#include <set>

#include "melbax/outcome.h"

namespace gateway::web {

void WebState::Replant(const Plant& plant, bool readOnly, bool httpWrites) {
  std::lock_guard lock(mutex_);
  state_.gateway = plant.name;
  state_.profile =
      plant.broker.profile == Profile::kSparkplug ? "sparkplug" : "json";
  state_.broker = plant.broker.host + ":" + std::to_string(plant.broker.port);
  state_.readOnly = readOnly;
  state_.httpWrites = httpWrites;
  std::vector<LineView> lines;
  for (const LineConfig& config : plant.lines) {
    LineView fresh;
    fresh.name = config.name;
    fresh.port = config.port;
    // Variables without a station count as station 0; the set drops duplicates and sorts, so each
    // station is listed once, in ascending order.
    std::set<int> stations;
    for (const VariableConfig& v : config.variables) {
      VariableView view;
      view.name = v.name;
      view.unit = v.unit;
      view.writable = v.writable;
      fresh.variables.push_back(std::move(view));
      stations.insert(v.address.station.value_or(0));
    }
    for (const int s : stations) {
      StationView station;
      station.station = s;
      station.device = DeviceName(config, s);
      fresh.stations.push_back(std::move(station));
    }
    // A line that stays as it was keeps what it showed and counted.
    const auto old =
        std::find_if(state_.lines.begin(), state_.lines.end(),
                     [&](const LineView& l) { return l.name == config.name; });
    // Names, units and writability must match pair by pair and in the same order; any difference
    // leaves the fresh views empty of values, stations' state and health.
    if (old != state_.lines.end() && old->port == fresh.port &&
        old->variables.size() == fresh.variables.size() &&
        std::equal(old->variables.begin(), old->variables.end(),
                   fresh.variables.begin(),
                   [](const VariableView& a, const VariableView& b) {
                     return a.name == b.name && a.unit == b.unit &&
                            a.writable == b.writable;
                   })) {
      fresh.variables = std::move(old->variables);
      fresh.stations = std::move(old->stations);
      fresh.health = std::move(old->health);
    }
    // Counters follow the name alone, so a changed line keeps its totals.
    if (old != state_.lines.end()) fresh.counters = old->counters;
    lines.push_back(std::move(fresh));
  }
  state_.lines = std::move(lines);
  ChangedLocked();
}

void WebState::Connected(bool connected) {
  std::lock_guard lock(mutex_);
  state_.connected = connected;
  if (connected) ++state_.connects;
  ChangedLocked();
}

void WebState::WritesWaiting(const std::string& line, size_t count) {
  std::lock_guard lock(mutex_);
  if (LineView* view = Find(line)) view->writesWaiting = count;
}

void WebState::DoorMetrics(std::vector<DoorMetric> metrics) {
  std::lock_guard lock(mutex_);
  state_.doors = std::move(metrics);
}

LineView* WebState::Find(const std::string& line) {
  for (LineView& view : state_.lines) {
    if (view.name == line) return &view;
  }
  return nullptr;
}

// The caller must hold mutex_.
void WebState::ChangedLocked() {
  ++state_.version;
  changed_.notify_all();
}

// `variable` indexes the view's variables, which Replant built in the config's order; null for an
// unknown line or an index past the end.
VariableView* WebState::FindVariable(const LineConfig& line, size_t variable) {
  LineView* view = Find(line.name);
  if (view == nullptr || variable >= view->variables.size()) return nullptr;
  return &view->variables[variable];
}

void WebState::Delivered(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (LineView* view = Find(line)) ++view->counters.values;
}

void WebState::Value(const LineConfig& line, size_t variable,
                     const Sample& sample, Quality quality) {
  const std::optional<double> value = sample.value;
  std::lock_guard lock(mutex_);
  VariableView* v = FindVariable(line, variable);
  if (v == nullptr) return;
  v->any = true;
  v->value = value;
  v->quality = quality;
  v->goodAt = sample.goodAt;
  // A successful last attempt clears cause and error, so the page shows no stale failure.
  v->cause = sample.lastOk ? "" : melbax::CauseName(sample.cause);
  v->error = sample.lastOk ? "" : sample.error;
  ChangedLocked();
}

void WebState::Sampled(const LineConfig& line, size_t variable,
                       const Sample& sample) {
  // Only a good read that carries both a value and a time feeds the trend.
  if (!sample.lastOk || !sample.value || !sample.goodAt) return;
  const double value = *sample.value;
  const WallClock::time_point at = *sample.goodAt;
  std::lock_guard lock(mutex_);
  VariableView* v = FindVariable(line, variable);
  if (v == nullptr) return;
  // The value as published stays; how fresh it is follows every read.
  if (v->any && v->value == value) v->goodAt = at;
  auto& trend = v->trend;
  // A read within kTrendStep of the last point overwrites its value and keeps its time: reads at
  // 0.0 s, 0.4 s and 1.2 s give two points, at 0.0 s (holding the 0.4 s value) and at 1.2 s.
  if (!trend.empty() && at - trend.back().at < kTrendStep) {
    trend.back().value = value;
  } else {
    trend.push_back({at, value});
  }
  // The front goes while there are more than kTrendPoints or it is older than kTrendSpan before
  // this read.
  while (trend.size() > kTrendPoints || trend.front().at < at - kTrendSpan) {
    trend.pop_front();
  }
}

void WebState::Health(const LineConfig& line, const HealthReport& health) {
  std::lock_guard lock(mutex_);
  if (LineView* view = Find(line.name)) view->health = health;
  ChangedLocked();
}

void WebState::Result(const LineConfig& line, size_t variable,
                      const SetResult& result) {
  std::lock_guard lock(mutex_);
  // An index past the config's variables is recorded with an empty variable name.
  const std::string name =
      variable < line.variables.size() ? line.variables[variable].name : "";
  // Newest first; the oldest falls off past kRecentResults.
  state_.results.push_front({WallClock::now(), line.name, name, result});
  if (state_.results.size() > kRecentResults) state_.results.pop_back();
  ++state_.writes[line.name][melbax::CauseName(result.cause)];
  ChangedLocked();
}

void WebState::Station(const LineConfig& line, int station, bool answered,
                       bool slow) {
  std::lock_guard lock(mutex_);
  LineView* view = Find(line.name);
  if (view == nullptr) return;
  for (StationView& s : view->stations) {
    if (s.station != station) continue;
    // Only a first report or a change of answered or slow bumps the version; lastGood moves on
    // every answer without one.
    const bool changed = !s.known || s.answered != answered || s.slow != slow;
    s.known = true;
    s.answered = answered;
    s.slow = slow;
    if (answered) s.lastGood = WallClock::now();
    if (changed) ChangedLocked();
  }
}

void WebState::Exchange(const LineConfig& line, bool ok, int retries,
                        std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // lower_bound picks the first bound not below the time: 0.03 s lands in index 3 (0.05), exactly
  // 0.005 s in index 0, and anything over 5 s in index 10, the bucket beyond them.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kTimeBuckets.begin(), kTimeBuckets.end(), seconds) -
      kTimeBuckets.begin());
  std::lock_guard lock(mutex_);
  LineView* view = Find(line.name);
  if (view == nullptr) return;
  LineCounters& c = view->counters;
  ++c.transactions;
  if (!ok) ++c.failures;
  c.retries += static_cast<uint64_t>(retries);
  ++c.times[bucket];
  c.seconds += seconds;
}

void WebState::SetStore(std::function<store::StoreStats()> stats) {
  std::lock_guard lock(mutex_);
  store_ = std::move(stats);
}

// The journal's function is copied under the lock and called outside it, so a slow journal never
// blocks the lines; `now` is stamped at each take.
Snapshot WebState::Take() const {
  std::function<store::StoreStats()> store;
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    copy = state_;
    store = store_;
  }
  copy.now = WallClock::now();
  if (store) copy.store = store();
  return copy;
}

// Returns at once when the version is already past `seen` or Stop was called; on a timeout it
// still returns the current version, so the caller compares it with `seen`.
uint64_t WebState::WaitPast(uint64_t seen,
                            std::chrono::milliseconds most) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, most,
                    [&] { return stopped_ || state_.version > seen; });
  return state_.version;
}

// stopped_ never resets: every later WaitPast returns without waiting.
void WebState::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace gateway::web

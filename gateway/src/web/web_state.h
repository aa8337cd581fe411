// What the web server shows: a copy of what the lines hand out, kept under
// a lock of its own, so a web thread never touches a line's state, and a
// line never waits for more than a copy.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/door.h"
#include "line/line_sink.h"
#include "line/publish_policy.h"
#include "line/request.h"
#include "plant/plant.h"
#include "store/stored_value.h"

namespace gateway::web {

// A trend keeps the points of the last kTrendSpan, one per kTrendStep (the
// latest read within it), at most kTrendPoints.
inline constexpr auto kTrendSpan = std::chrono::minutes(5);
inline constexpr auto kTrendStep = std::chrono::seconds(1);
inline constexpr size_t kTrendPoints = 300;
// The write results the page lists.
inline constexpr size_t kRecentResults = 20;
// Upper bounds of the transaction-time histogram, in seconds.
inline constexpr std::array<double, 10> kTimeBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

struct TrendPoint {
  WallClock::time_point at;
  double value;
};

struct VariableView {
  std::string name;
  std::string unit;
  bool writable = false;
  bool any = false;  // handed out at least once
  std::optional<double> value;
  Quality quality = Quality::kFailed;
  std::optional<WallClock::time_point> goodAt;
  std::string cause;  // of the last attempt when it failed
  std::string error;
  std::deque<TrendPoint> trend;
};

struct StationView {
  int station = 0;
  std::string device;
  bool known = false;  // read at least once
  bool answered = false;
  bool slow = false;
  std::optional<WallClock::time_point> lastGood;
};

struct LineCounters {
  uint64_t transactions = 0;
  uint64_t failures = 0;
  uint64_t retries = 0;
  // Per bucket of kTimeBuckets, not cumulative; the last one beyond them.
  std::array<uint64_t, kTimeBuckets.size() + 1> times{};
  double seconds = 0;   // the sum of the transaction times
  uint64_t values = 0;  // values the broker acknowledged
};

struct LineView {
  std::string name;
  std::string port;
  std::optional<HealthReport> health;  // as last published
  std::vector<StationView> stations;
  std::vector<VariableView> variables;
  LineCounters counters;
  size_t writesWaiting = 0;
};

struct ResultView {
  WallClock::time_point at;
  std::string line;
  std::string variable;
  SetResult result;
};

struct Snapshot {
  uint64_t version = 0;
  WallClock::time_point now;
  std::string gateway;
  std::string profile;
  std::string broker;  // host:port
  bool readOnly = false;
  bool httpWrites = false;
  bool connected = false;
  uint64_t connects = 0;
  std::vector<LineView> lines;
  std::deque<ResultView> results;
  // Written results per line, then per cause name ("ok" for success).
  std::map<std::string, std::map<std::string, uint64_t>> writes;
  // The other doors' counters, as of the last refresh.
  std::vector<DoorMetric> doors;
  // With a journal: how it stands, asked of it at each look.
  std::optional<store::StoreStats> store;
};

class WebState : public LineSink {
 public:
  // The lines and variables to show; what stays keeps its values.
  void Replant(const Plant& plant, bool readOnly, bool httpWrites);
  void Connected(bool connected);
  void WritesWaiting(const std::string& line, size_t count);
  void DoorMetrics(std::vector<DoorMetric> metrics);
  // The journal's figures, asked for at each Take; none without one.
  void SetStore(std::function<store::StoreStats()> stats);
  // The broker acknowledged a value of `line` (any thread).
  void Delivered(const std::string& line);

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override;
  void Health(const LineConfig& line, const HealthReport& health) override;
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override;
  void Station(const LineConfig& line, int station, bool answered,
               bool slow) override;
  void Sampled(const LineConfig& line, size_t variable,
               const Sample& sample) override;
  void Exchange(const LineConfig& line, bool ok, int retries,
                std::chrono::nanoseconds took) override;

  Snapshot Take() const;
  // Waits until the version is past `seen` or `most` has passed; returns
  // the version. Stop ends every wait.
  uint64_t WaitPast(uint64_t seen, std::chrono::milliseconds most) const;
  void Stop();

 private:
  LineView* Find(const std::string& line);
  VariableView* FindVariable(const LineConfig& line, size_t variable);
  void ChangedLocked();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
  Snapshot state_;
  std::function<store::StoreStats()> store_;
};

}  // namespace gateway::web

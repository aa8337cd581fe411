// A line's health as <base>/<line>/status shows it: "ok", "failing" (a
// station does not answer) or "port-lost"; counts of transactions,
// failures and writes; per failing station its last error. Changes are
// published at once, counters alone at most every kStatusEvery.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "line/scheduler.h"
#include "plant/plant.h"

namespace gateway {

inline constexpr auto kStatusEvery = std::chrono::seconds(10);

// What a line's health says when it is published.
struct HealthReport {
  std::string state;  // "ok", "failing" or "port-lost"
  uint64_t transactions = 0;
  uint64_t failures = 0;
  uint64_t writes = 0;
  std::string error;  // why the port is lost
  // Whether the broker took the subscription to write requests; unknown
  // until it answered.
  std::optional<bool> subscribed;
  struct Failing {
    int station = 0;
    int failuresInRow = 0;
    bool slow = false;
    std::string error;
  };
  std::vector<Failing> failing;
};

class LineHealth {
 public:
  void Read(int station, bool ok, const std::string& error, int failuresInRow,
            bool slow);
  void Wrote(bool ok);
  void PortLost(const std::string& why);
  void PortBack();
  // Whether the broker took the gateway's subscription to write requests.
  void Subscribed(bool granted) { subscribed_ = granted; }

  bool portLost() const { return portLost_; }
  const std::string& portError() const { return portError_; }
  const char* state() const;

  // The report to publish now, if any: `force` for a republish.
  std::optional<HealthReport> Due(SteadyTime now, bool force);

 private:
  struct Station {
    int failuresInRow = 0;
    bool slow = false;
    std::string lastError;
  };
  std::map<int, Station> stations_;
  bool portLost_ = false;
  std::optional<bool> subscribed_;
  std::string portError_;
  uint64_t transactions_ = 0;
  uint64_t failures_ = 0;
  uint64_t writes_ = 0;
  std::string lastKey_;
  SteadyTime lastAt_;
};

}  // namespace gateway

#include "line/line_health.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace gateway {
void LineHealth::Read(int station, bool ok, const std::string& error,
                      int failuresInRow, bool slow) {
  ++transactions_;
  if (!ok) ++failures_;
  Station& s = stations_[station];
  s.failuresInRow = failuresInRow;
  s.slow = slow;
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

std::optional<std::string> LineHealth::Due(SteadyTime now, bool force) {
  // Built without JSON: this runs after every exchange.
  std::string key = std::string(state()) + '\n' + portError_ +
                    (subscribed_ ? (*subscribed_ ? "\n+" : "\n-") : "");
  for (const auto& [number, s] : stations_) {
    if (s.failuresInRow == 0) continue;
    key +=
        '\n' + std::to_string(number) + (s.slow ? " slow " : " ") + s.lastError;
  }
  if (!force && key == lastKey_ && now - lastAt_ < kStatusEvery) {
    return std::nullopt;
  }
  lastKey_ = std::move(key);
  lastAt_ = now;
  nlohmann::ordered_json j;
  j["state"] = state();
  j["transactions"] = transactions_;
  j["failures"] = failures_;
  j["writes"] = writes_;
  if (!portError_.empty()) j["error"] = portError_;
  if (subscribed_) {
    j["requests"] = *subscribed_ ? "subscribed" : "refused by the broker";
  }
  nlohmann::ordered_json failing = nlohmann::ordered_json::object();
  for (const auto& [number, s] : stations_) {
    if (s.failuresInRow == 0) continue;
    failing[StationName(number)] = {{"failures_in_row", s.failuresInRow},
                                    {"slow", s.slow},
                                    {"error", s.lastError}};
  }
  j["failing_stations"] = failing;
  return j.dump(-1, ' ', false,
                nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace gateway

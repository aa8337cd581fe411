/*
 * Turns what a Subscriber received into gateway figures. A message whose topic ends in "/status"
 * and carries "transactions" adds a (time, count) point for its topic, and each topic's rate is
 * taken between its first and last point. Any other JSON object with a string "ts" gives a
 * latency: its arrival time minus the parsed stamp. Rank then picks a percentile from the sorted
 * latencies.
 */
#include "gateway_figures.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace kaviros::bench {

bool ParseUtcStamp(const std::string& text, double* seconds) {
  std::tm t{};
  int consumed = 0;
  double second = 0;
  // %n stores how many characters were read, so any trailing text fails the size check; %n is not
  // counted in the 6.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lfZ%n", &t.tm_year,
                  &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &second,
                  &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size()) {
    return false;
  }
  // std::tm counts years from 1900 and months from 0; timegm reads the fields as UTC.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  *seconds = static_cast<double>(timegm(&t)) + second;
  return true;
}

GatewayReception ReadReception(const std::vector<Subscriber::Message>& all) {
  // Each line's health carries its transaction count; it comes every 10 s.
  std::map<std::string, std::vector<std::pair<double, double>>> counts;
  GatewayReception reception;
  for (const Subscriber::Message& m : all) {
    // With exceptions off, a payload that is not JSON gives a discarded value, which is_object
    // rejects.
    const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
    if (!j.is_object()) continue;
    const bool health = m.topic.size() >= 7 && m.topic.ends_with("/status");
    if (health && j.contains("transactions")) {
      counts[m.topic].emplace_back(m.arrived, j["transactions"].get<double>());
    } else if (!health && j.contains("ts") && j["ts"].is_string()) {
      double sent = 0;
      if (ParseUtcStamp(j["ts"].get<std::string>(), &sent)) {
        reception.latenciesMs.push_back((m.arrived - sent) * 1000);
      }
    }
  }
  for (const auto& [topic, c] : counts) {
    if (c.size() < 2) continue;
    // Counts of 1000 at t=10 and 3000 at t=30 give (3000 − 1000) / 20 = 100 per second.
    reception.lineRates.push_back((c.back().second - c.front().second) /
                                  (c.back().first - c.front().first));
  }
  // Sorted here so that callers can pass the vector straight to Rank.
  std::sort(reception.latenciesMs.begin(), reception.latenciesMs.end());
  return reception;
}

double Rank(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // 200 values at 0.99 give index 198; a fraction of 1.0 is clamped to the last value.
  const auto at =
      static_cast<size_t>(static_cast<double>(sorted.size()) * fraction);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace kaviros::bench

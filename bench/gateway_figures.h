// The gateway's figures from what a subscriber received: each line's
// transaction rate from its health messages, and the latency from a
// sample's time stamp to its arrival.
#pragma once

#include <string>
#include <vector>

#include "gateway_rig.h"

namespace kaviros::bench {

// "2026-12-13T10:37:36.123Z" as seconds since the epoch; false when the
// text is not such a stamp.
bool ParseUtcStamp(const std::string& text, double* seconds);

struct GatewayReception {
  // Per line that sent at least two health messages: transactions per
  // second between its first and its last, away from start and stop.
  std::vector<double> lineRates;
  // Milliseconds from each value's "ts" to its arrival, sorted.
  std::vector<double> latenciesMs;
};

GatewayReception ReadReception(const std::vector<Subscriber::Message>& all);

// The value at `fraction` of the sorted values: element [n * fraction].
double Rank(const std::vector<double>& sorted, double fraction);

}  // namespace kaviros::bench

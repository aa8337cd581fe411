// A value as the journal keeps it: what a profile needs to publish it
// again, with its place in the order of all values, and how the journal
// stands, for the page and /metrics.
#pragma once

#include <cstdint>
#include <string>

#include "line/publish_policy.h"

namespace gateway::store {

struct StoredValue {
  uint64_t seq = 0;
  std::string line;
  std::string variable;
  std::string unit;
  Sample sample;  // goodAtSteady is not kept
  Quality quality = Quality::kFailed;
};

struct StoreStats {
  uint64_t bytes = 0;   // the files on disk
  uint64_t values = 0;  // not yet acknowledged by the broker
  double oldestAgeS = 0;
  uint64_t replayed = 0;  // sent again after a reconnect
  uint64_t evicted = 0;   // dropped at the bounds before delivery
  uint64_t corrupt = 0;   // lost to a damaged file at the start
};

}  // namespace gateway::store

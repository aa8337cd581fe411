// A value as the JSON forms show it, on the broker and in the web API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "line/publish_policy.h"
#include "plant/plant.h"

namespace gateway {

// {"value","raw","unit","ts","quality"}, and where the quality is not
// good "good_ts" (the last good value's time, null if none), and for a
// failed one "result" and "error". `ts` is the time of the last attempt.
// With a journal, "seq": the value's place in it, by which a consumer
// keeps each value once.
std::string ValuePayload(const std::string& unit, const Sample& sample,
                         Quality quality, std::optional<uint64_t> seq = {});
inline std::string ValuePayload(const VariableConfig& v, const Sample& sample,
                                Quality quality,
                                std::optional<uint64_t> seq = {}) {
  return ValuePayload(v.unit, sample, quality, seq);
}

}  // namespace gateway

// A value as the JSON forms show it, on the broker and in the web API.
#pragma once

#include <string>

#include "line/publish_policy.h"
#include "plant/plant.h"

namespace gateway {

// {"value","raw","unit","ts","quality"}, and where the quality is not
// good "good_ts" (the last good value's time, null if none), and for a
// failed one "result" and "error". `ts` is the time of the last attempt.
std::string ValuePayload(const VariableConfig& v, const Sample& sample,
                         Quality quality);

}  // namespace gateway

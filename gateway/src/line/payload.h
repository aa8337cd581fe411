// What a value looks like over MQTT, and the scaling between raw and
// engineering units.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "line/publish_policy.h"
#include "plant/plant.h"

namespace gateway {

// raw * scale + offset, rounded to the decimals the scale and offset have,
// so that 205 * 0.1 reads 20.5 and not 20.500000000000004.
double Engineering(const VariableConfig& v, int64_t raw);

// {"value","raw","unit","ts","quality"}, and where the quality is not
// good "good_ts" (the last good value's time, null if none), and for a
// failed one "result" and "error". `ts` is the time of the last attempt.
std::string ValuePayload(const VariableConfig& v, const Sample& sample,
                         Quality quality);

// The raw value to write for a request in engineering units: scaled back
// and rounded, then checked, as it will be written, against the plant
// file's min and max and the type's range; the error says why not. Whether
// the variable may be written at all is the write desk's to say.
std::optional<int64_t> RawForWrite(const VariableConfig& v, double value,
                                   std::string& error);

}  // namespace gateway

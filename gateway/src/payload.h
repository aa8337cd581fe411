// What goes over MQTT: the JSON of values, write requests and their
// results, and the scaling between raw and engineering units.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "plant.h"

namespace gateway {

using WallClock = std::chrono::system_clock;

// "2026-12-12T10:00:00.123Z"
std::string IsoTime(WallClock::time_point time);

// raw * scale + offset, rounded to the decimals the scale and offset have,
// so that 205 * 0.1 reads 20.5 and not 20.500000000000004.
double Engineering(const VariableConfig& v, int64_t raw);

// What a variable last came to.
struct Sample {
  std::optional<int64_t> raw;  // the last good raw value
  bool good = false;
  int32_t result = 0;
  std::string error;
  WallClock::time_point time;
};

std::string ValuePayload(const VariableConfig& v, const Sample& sample);

struct SetRequest {
  double value = 0;
  std::string id;
};

// A number, or {"value": x, "id": "text"}; the error says what is wrong.
std::optional<SetRequest> ParseSetRequest(const std::string& payload,
                                          std::string& error);

struct SetResult {
  std::string id;
  bool ok = false;
  std::optional<double> value;
  std::optional<int64_t> raw;
  int32_t result = 0;
  std::string error;
};

std::string SetResultPayload(const SetResult& r);

// The raw value to write for a request in engineering units, after the
// checks of the plant file and of the type; the error says why not.
std::optional<int64_t> RawForWrite(const VariableConfig& v, double value,
                                   std::string& error);

}  // namespace gateway

// Write requests in the JSON forms, as they come over MQTT and in the web
// API's bodies: a number, or {"value": x, "id": ...}; and their results.
// Everything from the network is checked here: size, UTF-8, keys, the id's
// type and length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "line/line_health.h"
#include "line/request.h"

namespace gateway {

inline constexpr size_t kMaxRequestBytes = 1024;
inline constexpr size_t kMaxIdCharacters = 128;

ParsedRequest ParseSetRequest(std::string_view payload);

std::string SetResultPayload(const SetResult& result);

// A line's health as <base>/<line>/status carries it.
std::string HealthPayload(const HealthReport& health);

}  // namespace gateway

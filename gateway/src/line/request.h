// Write requests as they come over MQTT and their results: a number, or
// {"value": x, "id": ...}. Everything from the network is checked here:
// size, UTF-8, keys, the id's type and length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "melbax/outcome.h"

namespace gateway {

inline constexpr size_t kMaxRequestBytes = 1024;
inline constexpr size_t kMaxIdCharacters = 128;

// A request's id as the client sent it: the number 1 and the string "1"
// are different ids.
struct RequestId {
  enum class Kind { kNone, kString, kNumber };
  Kind kind = Kind::kNone;
  std::string text;  // the string, or the integer in decimal
  bool operator==(const RequestId&) const = default;
  // Distinct for ids of different kinds; empty for none.
  std::string Key() const;
  // For log lines.
  std::string Shown() const;
};

struct SetRequest {
  double value = 0;
  RequestId id;
};

struct ParsedRequest {
  std::optional<SetRequest> request;
  RequestId id;       // of a refused request too, where it was readable
  std::string error;  // why refused
};

ParsedRequest ParseSetRequest(std::string_view payload);

struct SetResult {
  RequestId id;
  bool ok = false;
  std::optional<double> value;  // engineering, of the raw value written
  std::optional<int64_t> raw;
  // The controller held the written value when read after the write.
  bool verified = false;
  int32_t result = 0;
  melbax::Cause cause = melbax::Cause::kNone;
  std::string error;
};

std::string SetResultPayload(const SetResult& result);

}  // namespace gateway

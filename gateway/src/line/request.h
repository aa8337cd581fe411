// A write request as every door hands it in, and its result. How a door's
// protocol spells them is the door's (json/request_json.h for the JSON
// forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "melbax/outcome.h"

namespace gateway {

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

// A result the gateway gives itself, without the line: a refusal, or a
// port found lost.
SetResult FailedResult(const RequestId& id, melbax::Cause cause,
                       std::string error);

}  // namespace gateway

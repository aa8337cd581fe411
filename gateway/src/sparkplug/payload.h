// Sparkplug B payloads in and out: what the edge node sends, built from
// plain values, and the commands it takes, read from bytes off the
// network. Only this file sees the protobuf classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway::sparkplug {

// The standard's datatype codes, of those the gateway uses or takes.
enum class DataType : uint32_t {
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
};

// A metric's or property's value; monostate is null.
using Value = std::variant<std::monostate, int64_t, double, bool, std::string>;

struct Property {
  std::string key;
  DataType type = DataType::kString;
  Value value;
};

struct Metric {
  std::string name;  // empty: sent by alias alone
  std::optional<uint64_t> alias;
  std::optional<uint64_t> timestamp;
  // Births only; a value of a type of 32 bits or fewer needs it.
  std::optional<DataType> datatype;
  Value value;
  std::vector<Property> properties;
  // A value read earlier and kept while the broker was away.
  bool historical = false;
};

// `seq` is absent in a death certificate only.
std::string EncodePayload(uint64_t timestamp, std::optional<uint64_t> seq,
                          const std::vector<Metric>& metrics);

// Commands are small; anything bigger is refused before it is parsed.
inline constexpr size_t kMaxCommandBytes = 64 * 1024;
inline constexpr size_t kMaxCommandMetrics = 256;

// One metric of a command: its name or alias, and a number (a boolean
// reads 0 or 1), or why it holds none the gateway can write.
struct CommandMetric {
  std::string name;
  std::optional<uint64_t> alias;
  std::optional<double> number;
  std::optional<bool> boolean;  // when sent as a boolean
  std::string error;
};

struct Command {
  std::vector<CommandMetric> metrics;
  std::string error;  // the payload as a whole is refused when set
};

// Reads NCMD and DCMD payloads. Never throws; bounded by kMaxCommandBytes.
Command DecodeCommand(std::string_view bytes);

}  // namespace gateway::sparkplug

// The plant as Sparkplug B sees it: each station of each line a device,
// each variable a metric with a datatype and an alias. The edge node
// births this model and --check describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plant/plant.h"
#include "sparkplug/payload.h"

namespace gateway::sparkplug {

inline constexpr const char* kBdSeq = "bdSeq";
inline constexpr const char* kRebirth = "Node Control/Rebirth";

struct DeviceModel {
  std::string name;
  std::string line;
  int station = 0;
  std::vector<size_t> variables;  // indices into the line's variables
  std::vector<uint64_t> aliases;  // one per variable
};

// How a variable's engineering value is typed: a bit as a boolean,
// integral scaling as Int64, anything else as Double.
DataType MetricType(const VariableConfig& v);
const char* TypeName(DataType type);

// Every device in the plant file's order, its metrics numbered from 1
// across all devices.
std::vector<DeviceModel> Devices(const Plant& plant);

// What --check says of a Sparkplug plant: group, edge node, primary host,
// where bdSeq is kept, and the devices with their metrics.
std::string DescribeEdgeNode(const Plant& plant);

}  // namespace gateway::sparkplug

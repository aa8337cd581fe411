/*
 * Turns the plant's lines into the Sparkplug device model and describes that model for --check.
 * Devices groups each line's variables by station and numbers their aliases in one run across the
 * whole plant. MetricType picks each metric's datatype from its address type and scaling.
 * DescribeEdgeNode calls Devices, then joins each device back to its line by name to print every
 * metric with its type and alias.
 */
#include "sparkplug/model.h"

#include <cmath>
#include <map>
#include <sstream>

#include "melbax/address.h"

namespace gateway::sparkplug {
namespace {

// True for whole numbers such as 10.0 or -5.0 and false for 0.1; a NaN compares unequal, so it
// also gives false.
bool Integral(double x) { return std::floor(x) == x; }

}  // namespace

DataType MetricType(const VariableConfig& v) {
  // Only an unscaled bit is a boolean: a bit with scale 2 falls through and, since 2 and 0 are
  // whole, becomes Int64.
  if (v.address.type() == melbax::DataType::kBit && v.scale == 1.0 &&
      v.offset == 0.0) {
    return DataType::kBoolean;
  }
  // Both must be whole for Int64: scale 10 with offset -5 gives Int64, while scale 0.1 gives
  // Double.
  return Integral(v.scale) && Integral(v.offset) ? DataType::kInt64
                                                 : DataType::kDouble;
}

const char* TypeName(DataType type) {
  switch (type) {
    case DataType::kInt8:
      return "Int8";
    case DataType::kInt16:
      return "Int16";
    case DataType::kInt32:
      return "Int32";
    case DataType::kInt64:
      return "Int64";
    case DataType::kUInt8:
      return "UInt8";
    case DataType::kUInt16:
      return "UInt16";
    case DataType::kUInt32:
      return "UInt32";
    case DataType::kUInt64:
      return "UInt64";
    case DataType::kFloat:
      return "Float";
    case DataType::kDouble:
      return "Double";
    case DataType::kBoolean:
      return "Boolean";
    case DataType::kString:
      return "String";
  }
  // Reached only by a value outside the named enumerators, for example a code cast from a number.
  return "?";
}

// Aliases hold until the next node birth, so a reload may renumber them.
std::vector<DeviceModel> Devices(const Plant& plant) {
  std::vector<DeviceModel> devices;
  // One counter for the whole plant, so no two metrics share an alias, even across lines.
  uint64_t alias = 1;
  for (const LineConfig& line : plant.lines) {
    std::map<int, size_t> byStation;
    for (size_t i = 0; i < line.variables.size(); ++i) {
      // Variables with no station all fall into one device under station -1.
      const int station = line.variables[i].address.station.value_or(-1);
      // emplace finds the station when it is already known, so a device keeps the index of its
      // first variable. Stations 2, 1, 2 give the devices 2 then 1, and device 2 gets aliases 1
      // and 3.
      auto [at, added] = byStation.emplace(station, devices.size());
      if (added) {
        devices.push_back(
            {DeviceName(line, station), line.name, station, {}, {}});
      }
      devices[at->second].variables.push_back(i);
      // Pushed with the variable on the line above, so that variables[k] and aliases[k] stay
      // paired.
      devices[at->second].aliases.push_back(alias++);
    }
  }
  return devices;
}

std::string DescribeEdgeNode(const Plant& plant) {
  const BrokerConfig& b = plant.broker;
  std::ostringstream out;
  out << "sparkplug: group " << b.groupId << ", edge node " << b.edgeNodeId
      << ", NBIRTH/NDEATH on spBv1.0/" << b.groupId << "/.../" << b.edgeNodeId
      << "\n";
  if (b.primaryHostId.empty()) {
    out << "  no primary host: births go out on every connect\n";
  } else {
    out << "  primary host " << b.primaryHostId
        << ": births wait for its STATE on spBv1.0/STATE/" << b.primaryHostId
        << "\n";
  }
  const std::string path = BdSeqPath(b);
  if (path.empty()) {
    out << "  bdSeq in memory only (no bdseq_file, no $STATE_DIRECTORY): "
           "a restart counts from 0 again\n";
  } else {
    out << "  bdSeq kept in " << path << "\n";
  }
  out << "  node metrics: " << kBdSeq << " Int64, " << kRebirth << " Boolean\n";
  std::map<std::string, const LineConfig*> lines;
  for (const LineConfig& line : plant.lines) lines[line.name] = &line;
  for (const DeviceModel& device : Devices(plant)) {
    // device.line was copied from a line of this same plant, so at() finds it.
    const LineConfig& line = *lines.at(device.line);
    out << "device " << device.name << ": line " << line.name << ", station "
        << melbax::StationText(device.station) << "\n";
    for (size_t k = 0; k < device.variables.size(); ++k) {
      const VariableConfig& v = line.variables[device.variables[k]];
      out << "  " << v.name << "  " << TypeName(MetricType(v)) << "  alias "
          << device.aliases[k];
      if (v.writable) out << "  writable (DCMD)";
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace gateway::sparkplug

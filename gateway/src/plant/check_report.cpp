// What --check prints of a plant.
#include <sstream>

#include "plant/plant.h"

namespace gateway {

// One header line for the broker, then a line for each serial line, with its variables below it
// indented by two spaces.
std::string DescribePlant(const Plant& plant) {
  std::ostringstream out;
  const BrokerConfig& b = plant.broker;
  out << "gateway " << plant.name << ": broker " << b.host << ":" << b.port
      << (b.caFile.empty() ? "" : " (TLS)");
  // Sparkplug fixes its own topics and QoS; the edge node describes them.
  if (b.profile == Profile::kSparkplug) {
    out << ", Sparkplug B\n";
  } else {
    // Shows the topic root as prefix/gateway name, followed by "...".
    out << ", topics " << b.prefix << "/" << plant.name << "/..., QoS " << b.qos
        << "\n";
  }
  for (const LineConfig& line : plant.lines) {
    out << "line " << line.name << ": port " << line.port << ", "
        << line.settings.baudRate << " baud, reply time-out " << line.timeoutMs
        << " ms\n";
    for (const VariableConfig& v : line.variables) {
      out << "  " << v.name << "  " << v.address.text << ":"
          << melbax::DataTypeName(v.address.type()) << "  every "
          << v.intervalMs << " ms";
      // Addresses with a cycle index are flagged as read in the block of F0 to F3.
      if (v.address.cycleIndex()) out << "  (block read of F0-F3)";
      if (v.writable) out << "  writable";
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace gateway

// The gateway's Sparkplug B edge node on any topic and payload, as the
// broker hands them over: commands (NCMD, DCMD) and the primary host's
// STATE. Checked against rules written out again here.
//
// Input: one byte of flags (bit 0: retained), the topic up to the first
// NUL, the payload after it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/log.h"
#include "fuzz_input.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/payload.h"

namespace {

// One plant, hall, on the Sparkplug profile with group plant, edge node hall and primary host
// scada, and one line, line1. On it, target is writable at 0100 and temperature at 01F0 is not
// marked writable. The topic checks below rest on these ids, and both literal addresses are taken
// to parse.
gateway::Plant MakePlant() {
  gateway::Plant plant;
  plant.name = "hall";
  plant.broker.profile = gateway::Profile::kSparkplug;
  plant.broker.groupId = "plant";
  plant.broker.edgeNodeId = "hall";
  plant.broker.primaryHostId = "scada";
  gateway::LineConfig line;
  line.name = "line1";
  gateway::VariableConfig target;
  target.name = "target";
  target.address = *melbax::ParseAddress("0100").address;
  target.writable = true;
  gateway::VariableConfig temperature;
  temperature.name = "temperature";
  temperature.address = *melbax::ParseAddress("01F0").address;
  line.variables = {target, temperature};
  plant.lines = {line};
  return plant;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavi::fuzz::Check;
  // Only error lines reach stderr during a run; see LogEnabled in common/log.cpp.
  gateway::SetLogLevel(gateway::Level::kError);
  kavi::fuzz::Input input(data, size);
  const auto [retained, topic, payload] = kavi::fuzz::ReadBrokerMessage(input);

  // The payload is decoded on its own, whatever the topic, so the decoder's bounds and its
  // metric-or-reason rule are checked on every input.
  const gateway::sparkplug::Command command =
      gateway::sparkplug::DecodeCommand(payload);
  if (command.error.empty()) {
    Check(payload.size() <= gateway::sparkplug::kMaxCommandBytes,
          "an accepted command is bounded");
    Check(command.metrics.size() <= gateway::sparkplug::kMaxCommandMetrics,
          "an accepted command has few metrics");
    for (const auto& m : command.metrics) {
      Check(m.number.has_value() == m.error.empty(),
            "a metric has a number or a reason, not both");
      Check(!m.number || std::isfinite(*m.number), "a number is finite");
    }
  } else {
    Check(command.metrics.empty(), "a refused command has no metrics");
  }

  const gateway::Plant plant = MakePlant();
  size_t sent = 0;
  // Every message the node sends passes through this sendNow, which checks that the topic lies
  // under group plant and always reports it sent; reconnect does nothing.
  gateway::sparkplug::EdgeNode node(
      plant, {[&](const gateway::MqttLink::Message& m) {
                Check(m.topic.starts_with("spBv1.0/plant/"),
                      "everything sent is the node's");
                ++sent;
                return true;
              },
              [] {}});
  // The session is up and station 1 of line1 is reported as answered and not slow before the
  // fuzzed message is taken.
  node.Connected();
  node.Station(plant.lines[0], 1, true, false);
  // Each write Take returns must go to line1 and one of its two variables, carry a finite parsed
  // value, and come only from device line1-01's DCMD topic. An NCMD, a STATE or any other topic
  // therefore yields no writes.
  for (const auto& write : node.Take(topic, payload, retained)) {
    Check(write.line == "line1", "writes go to the node's line");
    Check(write.variable == "target" || write.variable == "temperature",
          "writes name a variable of the device");
    Check(write.request.request && std::isfinite(write.request.request->value),
          "a write carries a finite value");
    Check(topic == "spBv1.0/plant/DCMD/hall/line1-01",
          "only a device command writes");
  }
  return 0;
}

#include "sparkplug/sparkplug_profile.h"

namespace gateway::sparkplug {

SparkplugProfile::SparkplugProfile(const Plant& plant, Core& core,
                                   const ProfileLinks& links)
    : core_(core),
      edge_(plant, EdgeNode::Links{links.sendNow, links.reconnect,
                                   links.delivered, links.journal}) {}

void SparkplugProfile::Take(const std::string& topic,
                            const std::string& payload, bool retained) {
  // Commands for a variable that is gone are refused by the edge node's
  // model before they get here; the core's verdict reaches the node as a
  // result through the sink.
  for (const auto& write : edge_.Take(topic, payload, retained)) {
    core_.Write(write.line, write.variable, write.request, retained);
  }
}

void SparkplugProfile::Replant(const Plant&, const Plant& after,
                               bool linkStays) {
  if (!linkStays) return;  // the goodbye of the old link ends the session
  edge_.Replant(after);
  // The edge node forgot the values with its model: the lines that ran on
  // hand theirs over again.
  core_.Republish();
}

}  // namespace gateway::sparkplug

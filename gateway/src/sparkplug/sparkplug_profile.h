// The Sparkplug B profile as the gateway sees it: the edge node, with the
// writes its commands ask for handed to the core.
#pragma once

#include <string>

#include "core/broker_profile.h"
#include "core/core.h"
#include "sparkplug/edge_node.h"

namespace gateway::sparkplug {

// Forwards the MQTT session hooks and every line-sink callback to the edge node it owns; only Take
// and Replant do more than forward.
class SparkplugProfile : public BrokerProfile {
 public:
  SparkplugProfile(const Plant& plant, Core& core, const ProfileLinks& links);

  MqttLink::Session Session() override { return edge_.Session(); }
  void Connected() override { edge_.Connected(); }
  void Disconnected() override { edge_.Disconnected(); }
  void Take(const std::string& topic, const std::string& payload,
            bool retained) override;
  void Replant(const Plant& before, const Plant& after,
               bool linkStays) override;

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override {
    edge_.Value(line, variable, sample, quality);
  }
  // Forwarded even though EdgeNode::Health does nothing, so health reports reach no topic.
  void Health(const LineConfig& line, const HealthReport& health) override {
    edge_.Health(line, health);
  }
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override {
    edge_.Result(line, variable, result);
  }
  void Station(const LineConfig& line, int station, bool answered,
               bool slow) override {
    edge_.Station(line, station, answered, slow);
  }

 private:
  // A reference: the core must outlive the profile, because Take hands writes to it.
  Core& core_;
  // Owned by value, so the edge node and its bdSeq state live exactly as long as the profile.
  EdgeNode edge_;
};

}  // namespace gateway::sparkplug

// The JSON profile: each value, health and result on a topic of its own
// (see json/topics.h), as JSON; write requests on the set topics.
#pragma once

#include <string>

#include "core/broker_profile.h"
#include "core/core.h"
#include "json/topics.h"

namespace gateway {

class JsonProfile : public BrokerProfile {
 public:
  JsonProfile(const Plant& plant, Core& core, ProfileLinks links);

  MqttLink::Session Session() override;
  void Connected() override;
  void Disconnected() override;
  void Take(const std::string& topic, const std::string& payload,
            bool retained) override;
  void Replant(const Plant& before, const Plant& after,
               bool linkStays) override;

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override;
  void Health(const LineConfig& line, const HealthReport& health) override;
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override;
  void Station(const LineConfig&, int, bool, bool) override {}

 private:
  Topics topics_;
  int qos_;
  Core& core_;
  ProfileLinks links_;
};

}  // namespace gateway

// How values and writes look on the broker: the JSON topics or Sparkplug B.
// A profile holds the link's session, publishes what the lines hand out,
// and turns what arrives into writes for the core; the gateway only picks
// one and wires it to the link.
#pragma once

#include <functional>
#include <string>

#include "line/line_sink.h"
#include "mqtt/mqtt_link.h"
#include "plant/plant.h"
#include "store/journal.h"

namespace gateway {

// What a profile may do on the link; made before the link exists.
struct ProfileLinks {
  // Kept for a reconnect where the link does so (see MqttLink::Publish).
  std::function<void(const std::string& topic, const std::string& payload,
                     bool retain, MqttLink::Delivered delivered)>
      publish;
  // The broker has a value of `line` (for the counts of what reached it).
  std::function<void(const std::string& line)> delivered;
  // Sent only while connected; false when not sent.
  std::function<bool(const MqttLink::Message&)> sendNow;
  // Ends the MQTT session and begins a new one.
  std::function<void()> reconnect;
  // With [store]: where each value is recorded and its delivery marked,
  // and whose history the profile sends after a connect. It outlives the
  // profile, which attaches to it.
  store::Journal* journal = nullptr;
};

class BrokerProfile : public LineSink {
 public:
  // Subscriptions, will, hello and goodbye of every connection.
  virtual MqttLink::Session Session() = 0;
  // A new MQTT session: every value again, in the profile's way.
  virtual void Connected() = 0;
  virtual void Disconnected() = 0;
  // A message on a subscribed topic (the link's thread).
  virtual void Take(const std::string& topic, const std::string& payload,
                    bool retained) = 0;
  // After a reload, once the lines that left have stopped, on the link
  // that published `before`; `linkStays` false when a new profile and link
  // follow.
  virtual void Replant(const Plant& before, const Plant& after,
                       bool linkStays) = 0;
};

}  // namespace gateway

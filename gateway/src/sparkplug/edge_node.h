// The gateway as a Sparkplug B edge node: each station of each line is a
// device, each variable a metric. Keeps what the hosts must be told again
// at a birth (the values last let out by the publish policy, which
// stations answer), the birth/death sequence number bdSeq, the message
// sequence number seq and the metrics' aliases.
//
// Everything is sent under one lock, so that seq follows the order on the
// wire. `send` must not call back into the edge node.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line/line_sink.h"
#include "line/request.h"
#include "mqtt/mqtt_link.h"
#include "plant/plant.h"
#include "sparkplug/payload.h"
#include "sparkplug/topics.h"

namespace gateway::sparkplug {

inline constexpr const char* kBdSeq = "bdSeq";
inline constexpr const char* kRebirth = "Node Control/Rebirth";

// The "Quality" property (OPC DA codes): good, uncertain with the last
// usable value (stale), bad for a communication failure (failed).
inline constexpr int64_t kQualityGood = 192;
inline constexpr int64_t kQualityStale = 68;
inline constexpr int64_t kQualityFailed = 24;

// How a variable's engineering value is typed: a bit as a boolean,
// integral scaling as Int64, anything else as Double.
DataType MetricType(const VariableConfig& v);

class EdgeNode : public LineSink {
 public:
  using Message = MqttLink::Message;
  struct Links {
    // Sends now; false when there is no connection.
    std::function<bool(const Message&)> send;
    // Ends the MQTT session and begins a new one.
    std::function<void()> reconnect;
  };
  EdgeNode(const Plant& plant, Links links);

  // Subscriptions, the will (NDEATH with the next bdSeq) and the NDEATH
  // of a clean stop.
  MqttLink::Session Session();
  // A new MQTT session: births, unless a primary host is awaited.
  void Connected();
  void Disconnected();

  // A write that a command asks for, to hand to the line's write desk.
  struct Write {
    std::string line;
    std::string variable;
    ParsedRequest request;
  };
  // A message on a subscribed topic: commands (a rebirth is done here) and
  // the primary host's STATE. Never throws; what is refused is logged.
  std::vector<Write> Take(const std::string& topic, const std::string& payload,
                          bool retained);

  // After a reload: deaths of every device, the new plant's model, and a
  // node rebirth; devices are born again as their stations answer.
  void Replant(const Plant& plant);

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override;
  void Health(const LineConfig&, const HealthReport&) override {}
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override;
  void Station(const LineConfig& line, int station, bool answered,
               bool slow) override;

 private:
  struct Device {
    std::string name;
    std::string line;
    int station = 0;
    std::vector<size_t> variables;  // indices into the line's variables
    std::vector<uint64_t> aliases;  // one per variable
    bool alive = false;
  };
  struct Held {
    Sample sample;
    Quality quality = Quality::kFailed;
  };
  struct LineModel {
    LineConfig config;
    std::vector<std::optional<Held>> held;  // per variable
    std::vector<size_t> device;             // per variable: index into devices_
    // A command to the variable waits for its value to go out as data.
    std::vector<bool> owed;
  };

  void Model(const Plant& plant);
  Message NodeDeath(uint8_t bdSeq) const;
  void BirthLocked();
  void DeviceBirthLocked(Device& device);
  void DeviceDeathLocked(Device& device);
  void DataLocked(const Device& device, const LineModel& line, size_t variable,
                  bool qualityWasNotGood);
  Metric MetricOf(const LineModel& line, size_t variable, uint64_t alias,
                  bool birth, bool qualityWasNotGood) const;
  uint64_t NextSeq();
  bool Send(const std::string& topic, std::string payload, int qos);
  std::optional<size_t> DeviceOf(const std::string& line, int station) const;
  void TakeState(const std::string& payload);
  void TakeNodeCommand(const std::string& payload, bool retained);
  std::vector<Write> TakeDeviceCommand(const std::string& device,
                                       const std::string& payload);

  const Topics topics_;
  const std::string primaryHost_;
  Links links_;

  std::mutex mutex_;
  std::map<std::string, LineModel> lines_;
  std::vector<Device> devices_;
  bool connected_ = false;
  bool hostOnline_ = false;
  bool born_ = false;
  uint8_t bdSeq_ = 0;      // of the session in progress
  uint8_t nextBdSeq_ = 0;  // of the next one, in the will of its connect
  uint8_t seq_ = 0;
};

}  // namespace gateway::sparkplug

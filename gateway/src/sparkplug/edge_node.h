// The gateway as a Sparkplug B edge node: each station of each line is a
// device, each variable a metric. Keeps what the hosts must be told again
// at a birth (the values last let out by the publish policy, which
// stations answer), the birth/death sequence number bdSeq (one per MQTT
// connect, kept across restarts), the message sequence number seq and the
// metrics' aliases.
//
// A node birth is followed by the birth of every device, before any data:
// a station that has not answered yet is born with its values null and
// bad, and one known to be silent dies right after the births.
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
#include "sparkplug/bdseq_store.h"
#include "sparkplug/model.h"
#include "sparkplug/payload.h"
#include "sparkplug/topics.h"
#include "store/journal.h"

namespace gateway::sparkplug {

// The "Quality" property, an Int32 with the codes hosts know: good, stale
// (the last usable value, not read again in time), bad (no value: a
// failed read or a silent station).
inline constexpr int64_t kQualityGood = 192;
inline constexpr int64_t kQualityStale = 500;
inline constexpr int64_t kQualityBad = 0;

class EdgeNode : public LineSink {
 public:
  using Message = MqttLink::Message;
  struct Links {
    // Sends now; false when there is no connection.
    std::function<bool(const Message&)> send;
    // Ends the MQTT session and begins a new one.
    std::function<void()> reconnect;
    // The broker has a value of `line` sent as data (for the counts of what
    // reached it).
    std::function<void(const std::string& line)> delivered = {};
    // With [store]: where values are recorded, and whose history goes out
    // as historical data after the births. It outlives the edge node.
    store::Journal* journal = nullptr;
  };
  EdgeNode(const Plant& plant, Links links);

  // Subscriptions, the will and the NDEATH of a clean stop. Each call of
  // the will is one connect: it takes the next bdSeq, saved before the
  // connect goes out, which the births of that connection carry; a
  // connect that could not go out gives it back.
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
  // the primary host's STATE (one older than the last is ignored). Never
  // throws; what is refused is logged.
  std::vector<Write> Take(const std::string& topic, const std::string& payload,
                          bool retained);

  // After a reload: deaths of every device, the new plant's model, and a
  // node rebirth with every device. What the reload left as it was keeps
  // its values and its stations' state.
  void Replant(const Plant& plant);

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override;
  void Health(const LineConfig&, const HealthReport&) override {}
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override;
  void Station(const LineConfig& line, int station, bool answered,
               bool slow) override;

 private:
  enum class Answer { kNotYet, kAnswering, kSilent };
  struct Device : DeviceModel {
    Answer answer = Answer::kNotYet;
    // Its DBIRTH went out after the last NBIRTH, and no DDEATH since.
    bool born = false;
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
    // The host was last told a quality that is not good: good data says
    // so.
    std::vector<bool> toldNotGood;
  };

  void Model(const Plant& plant);
  Message NodeDeath(uint8_t bdSeq) const;
  uint8_t NextConnectLocked();
  void UnsentLocked();
  void BirthLocked();
  void DeviceBirthLocked(Device& device);
  void DeviceDeathLocked(Device& device);
  void DataLocked(const Device& device, LineModel& line, size_t variable,
                  std::optional<uint64_t> seq = {});
  // A stored value as historical data of its own; false when there is no
  // session to take it.
  bool SendHistory(const store::StoredValue& value,
                   std::function<void()> delivered);
  Metric MetricLocked(LineModel& line, size_t variable, uint64_t alias,
                      bool birth, bool silent);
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
  BdSeqStore bdSeqStore_;
  std::map<std::string, LineModel> lines_;
  std::vector<Device> devices_;
  bool connected_ = false;
  bool hostOnline_ = false;
  // Of the last STATE taken: an older one is late news.
  std::optional<uint64_t> stateTimestamp_;
  bool born_ = false;
  std::optional<uint8_t> lastBdSeq_;   // of the last connect, in any run
  std::optional<uint8_t> beforeWill_;  // what the last will's connect took up
  uint8_t bdSeq_ = 0;                  // of the session in progress
  uint8_t seq_ = 0;
};

}  // namespace gateway::sparkplug

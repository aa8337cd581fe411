/*
 * Plays a Sparkplug edge node over an MQTT link: it models each line's variables as metrics on
 * devices keyed by line and station, births the node and its devices, publishes changed values as
 * device data and turns host commands into writes. Value, Station, Result, Take, Replant and
 * SendHistory take mutex_, and methods ending in Locked run with it held. Connected births at
 * once, or waits for the primary host's STATE to say online. Disconnected and Replant drop the
 * births, and Model rebuilds the tables on a reload. The bdSeq of each connection's will is
 * counted through BdSeqStore, and the journal's kept values are replayed after the births through
 * SendHistory.
 */
#include "sparkplug/edge_node.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"

namespace gateway::sparkplug {
namespace {

// As the standard has it: the will and a clean stop's NDEATH at QoS 1,
// everything else at 0.
constexpr int kDataQos = 0;
constexpr int kDeathQos = 1;
// STATE payloads longer than this are refused before any JSON parsing.
constexpr size_t kMaxStateBytes = 1024;

// Milliseconds since the wall clock's epoch, the unit Sparkplug timestamps use.
uint64_t Millis(WallClock::time_point time) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          time.time_since_epoch())
          .count());
}

uint64_t Now() { return Millis(WallClock::now()); }

// The trailing return covers a value outside the enum's listed cases.
int64_t QualityCode(Quality quality) {
  switch (quality) {
    case Quality::kGood:
      return kQualityGood;
    case Quality::kStale:
      return kQualityStale;
    case Quality::kFailed:
      return kQualityBad;
  }
  return kQualityBad;
}

// The value in the metric's type, and the quality it goes with: failed
// (null, bad) when there is no value.
Quality PutValue(Metric& m, DataType type, const std::optional<double>& value,
                 Quality quality) {
  if (!value) return Quality::kFailed;
  // A Boolean is true for any nonzero value. Int64 rounds half away from zero, so 2.5 gives 3 and
  // -2.5 gives -3. Every other type keeps the double.
  if (type == DataType::kBoolean) {
    m.value = *value != 0.0;
  } else if (type == DataType::kInt64) {
    m.value = static_cast<int64_t>(std::llround(*value));
  } else {
    m.value = *value;
  }
  return quality;
}

// Compares the raw reading, the time of the attempt and the error, but not the scaled value.
bool SameSample(const Sample& a, const Sample& b) {
  return a.raw == b.raw && a.attemptAt == b.attemptAt && a.error == b.error;
}

}  // namespace

// The last saved bdSeq is loaded before anything connects, so NextConnectLocked goes on from it.
// The memory key is group/edge node, so a rebuilt EdgeNode for the same node finds the same
// number.
EdgeNode::EdgeNode(const Plant& plant, Links links)
    : topics_(plant.broker.groupId, plant.broker.edgeNodeId),
      primaryHost_(plant.broker.primaryHostId),
      links_(std::move(links)),
      bdSeqStore_(BdSeqPath(plant.broker),
                  plant.broker.groupId + "/" + plant.broker.edgeNodeId) {
  lastBdSeq_ = bdSeqStore_.Load();
  Model(plant);
  // Gives the journal SendHistory as its way to send each kept value.
  if (links_.journal) {
    links_.journal->Attach([this](const store::StoredValue& value,
                                  std::function<void()> delivered) {
      return SendHistory(value, std::move(delivered));
    });
  }
}

// A line the reload kept running keeps its values and its stations'
// states, so that the births after a reload are whole; the others start
// afresh with their new workers.
void EdgeNode::Model(const Plant& plant) {
  // The old tables are swapped out first, so kept can still look up the previous line models while
  // lines_ and devices_ are rebuilt from empty.
  std::map<std::string, LineModel> old;
  old.swap(lines_);
  std::vector<Device> oldDevices;
  oldDevices.swap(devices_);
  // A line counts as kept only when the new plant has a line of that name and SameLine finds its
  // config unchanged; otherwise the result is null.
  const auto kept = [&](const std::string& name) -> const LineModel* {
    const auto before = old.find(name);
    if (before == old.end()) return nullptr;
    for (const LineConfig& line : plant.lines) {
      if (line.name == name && SameLine(before->second.config, line)) {
        return &before->second;
      }
    }
    return nullptr;
  };
  for (const DeviceModel& model : Devices(plant)) {
    Device device;
    static_cast<DeviceModel&>(device) = model;
    // On a kept line, a device takes over the old station's answer, so a station known to be
    // silent stays silent across the reload.
    for (const Device& before : oldDevices) {
      if (kept(device.line) != nullptr && before.line == device.line &&
          before.station == device.station) {
        device.answer = before.answer;
      }
    }
    devices_.push_back(std::move(device));
  }
  for (const LineConfig& line : plant.lines) {
    // Each line's model is created by operator[]. Device, owed and toldNotGood restart on every
    // reload, even for kept lines; only held carries over.
    LineModel& model = lines_[line.name];
    model.config = line;
    const size_t n = line.variables.size();
    model.device.assign(n, 0);
    model.owed.assign(n, false);
    model.toldNotGood.assign(n, false);
    if (const LineModel* before = kept(line.name)) {
      model.held = before->held;
    } else {
      model.held.assign(n, std::nullopt);
    }
  }
  // Maps each variable index of a line to the index of its device in devices_. Value, Result and
  // SendHistory look devices up through this map.
  for (size_t d = 0; d < devices_.size(); ++d) {
    for (const size_t i : devices_[d].variables) {
      lines_[devices_[d].line].device[i] = d;
    }
  }
}

// Subscribes to the node's NCMD, to all device commands and, when there is a primary host, to that
// host's STATE. Each callback takes mutex_ when the link calls it.
MqttLink::Session EdgeNode::Session() {
  MqttLink::Session session;
  session.subscriptions = {topics_.Node(NodeMessage::kCommand),
                           topics_.DeviceCommands()};
  if (!primaryHost_.empty()) {
    session.subscriptions.push_back(Topics::State(primaryHost_));
  }
  // Building the will uses up the next bdSeq and saves it.
  session.will = [this] {
    std::lock_guard lock(mutex_);
    return NodeDeath(NextConnectLocked());
  };
  // Gives back, through UnsentLocked, the bdSeq that the will took.
  session.unsent = [this] {
    std::lock_guard lock(mutex_);
    UnsentLocked();
  };
  // A clean stop sends NDEATH with this connection's bdSeq, but only while connected. born_ is
  // cleared so that nothing else goes out as alive.
  session.goodbye = [this]() -> std::optional<Message> {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::nullopt;
    born_ = false;
    return NodeDeath(bdSeq_);
  };
  return session;
}

// Saved before the connect goes out: a crash after it must not hand the
// next run the bdSeq of a will the broker may still hold.
uint8_t EdgeNode::NextConnectLocked() {
  // The count wraps through uint8_t, so 255 is followed by 0, and with nothing loaded the first
  // value is 0. beforeWill_ keeps the previous value so that UnsentLocked can put it back.
  const uint8_t bdSeq =
      lastBdSeq_ ? static_cast<uint8_t>(*lastBdSeq_ + 1) : uint8_t{0};
  beforeWill_ = lastBdSeq_;
  lastBdSeq_ = bdSeq;
  bdSeqStore_.Save(bdSeq);
  return bdSeq;
}

// Only a CONNECT the broker may have seen uses a bdSeq up: a broker that
// is away for a while must not cost one per attempt.
void EdgeNode::UnsentLocked() {
  // Example: with nothing loaded, a will takes 0 and saves it. If that CONNECT is unsent,
  // lastBdSeq_ goes back to none without a save, and the next will takes 0 again.
  if (!lastBdSeq_ || beforeWill_ == lastBdSeq_) return;
  lastBdSeq_ = beforeWill_;
  if (lastBdSeq_) bdSeqStore_.Save(*lastBdSeq_);
}

EdgeNode::Message EdgeNode::NodeDeath(uint8_t bdSeq) const {
  // NDEATH carries only the bdSeq metric and no seq. It goes out at QoS 1 and is not retained.
  Metric metric{kBdSeq,           std::nullopt,   std::nullopt,
                DataType::kInt64, int64_t{bdSeq}, {}};
  return {topics_.Node(NodeMessage::kDeath),
          EncodePayload(Now(), std::nullopt, {metric}), kDeathQos, false};
}

// Runs once the link is connected. bdSeq_ takes the number that the will last set in lastBdSeq_,
// or 0 when there is none, and the host's state is reset. BirthLocked then births now, or returns
// until a STATE says online.
void EdgeNode::Connected() {
  std::lock_guard lock(mutex_);
  connected_ = true;
  born_ = false;
  // The bdSeq of this connection's will.
  bdSeq_ = lastBdSeq_.value_or(0);
  // Each session waits for the host's STATE anew; the broker hands the
  // retained one over at the subscription.
  hostOnline_ = false;
  if (!primaryHost_.empty()) {
    Log(Level::kInfo,
        "sparkplug: connected; births wait for the STATE of "
        "primary host " +
            primaryHost_);
  }
  BirthLocked();
}

void EdgeNode::Disconnected() {
  if (links_.journal) links_.journal->StopReplay();
  std::lock_guard lock(mutex_);
  connected_ = false;
  born_ = false;
  // Every device is marked unborn, so after the next connect each one gets a new DBIRTH before any
  // data.
  for (Device& device : devices_) device.born = false;
}

// Returns the current seq and steps through 0 to 255, with 255 followed by 0 because of the cast.
uint64_t EdgeNode::NextSeq() {
  const uint64_t seq = seq_;
  seq_ = static_cast<uint8_t>(seq_ + 1);
  return seq;
}

bool EdgeNode::Send(const std::string& topic, std::string payload, int qos) {
  return links_.send(Message{topic, std::move(payload), qos, false});
}

void EdgeNode::BirthLocked() {
  // There are no births without a connection, nor, when there is a primary host, before its STATE
  // says online. TakeState calls back here when it does.
  if (!connected_ || (!primaryHost_.empty() && !hostOnline_)) return;
  // A node birth always begins the count again.
  seq_ = 0;
  std::vector<Metric> metrics{
      {kBdSeq,
       std::nullopt,
       std::nullopt,
       DataType::kInt64,
       int64_t{bdSeq_},
       {}},
      {kRebirth, std::nullopt, std::nullopt, DataType::kBoolean, false, {}}};
  const uint64_t now = Now();
  for (Metric& m : metrics) m.timestamp = now;
  // If the link refuses NBIRTH, born_ stays false and neither the device births nor the replay
  // follow.
  if (!Send(topics_.Node(NodeMessage::kBirth),
            EncodePayload(now, NextSeq(), metrics), kDataQos)) {
    return;
  }
  born_ = true;
  Log(Level::kInfo, "sparkplug: node birth, bdSeq " + std::to_string(bdSeq_));
  // Every device before any data; the silent ones die after the births.
  for (Device& device : devices_) DeviceBirthLocked(device);
  // Every device is born first, silent ones with null bad metrics, and only then do the silent
  // ones get DDEATH. So the host has each birth before its death.
  for (Device& device : devices_) {
    if (device.answer == Answer::kSilent) DeviceDeathLocked(device);
  }
  // What was kept goes after the births, never before.
  if (links_.journal) links_.journal->StartReplay();
}

// Builds one metric by alias; births also add the name, the datatype and the properties. The
// timestamp is the read time when a value is held and the station answers, and now otherwise.
Metric EdgeNode::MetricLocked(LineModel& line, size_t variable, uint64_t alias,
                              bool birth, bool silent) {
  const VariableConfig& v = line.config.variables[variable];
  const std::optional<Held>& held = line.held[variable];
  Metric m;
  m.alias = alias;
  const DataType type = MetricType(v);
  if (birth) {
    m.name = v.name;
    m.datatype = type;
  }
  m.timestamp = held && !silent ? Millis(held->sample.attemptAt) : Now();
  // No value (not read yet, a failed read, a silent station) is null and
  // bad.
  const Quality quality =
      !silent && held ? PutValue(m, type, held->sample.value, held->quality)
                      : Quality::kFailed;
  if (birth) {
    if (!v.unit.empty())
      m.properties.push_back({"unit", DataType::kString, v.unit});
    m.properties.push_back({"scale", DataType::kDouble, v.scale});
    m.properties.push_back({"offset", DataType::kDouble, v.offset});
    m.properties.push_back({"address", DataType::kString, v.address.text});
    m.properties.push_back({"writable", DataType::kBoolean, v.writable});
    if (v.min) m.properties.push_back({"min", DataType::kDouble, *v.min});
    if (v.max) m.properties.push_back({"max", DataType::kDouble, *v.max});
  }
  // Good goes without saying, unless the host was last told otherwise; a
  // birth tells the host everything afresh.
  const bool notGood = quality != Quality::kGood;
  // Example: a failed read is sent with Quality bad. When the next read is good, toldNotGood is
  // still true, so Quality good is sent once, and then toldNotGood drops to false.
  if (notGood || (!birth && line.toldNotGood[variable])) {
    m.properties.push_back({"Quality", DataType::kInt32, QualityCode(quality)});
  }
  line.toldNotGood[variable] = notGood;
  // The error text goes along only for a failed read, and is passed through Printable with a limit
  // of 200.
  if (!silent && held && quality == Quality::kFailed &&
      !held->sample.error.empty()) {
    m.properties.push_back(
        {"error", DataType::kString, Printable(held->sample.error, 200)});
  }
  return m;
}

// The device is marked born before sending, whether or not Send succeeds.
void EdgeNode::DeviceBirthLocked(Device& device) {
  LineModel& line = lines_.at(device.line);
  const bool silent = device.answer == Answer::kSilent;
  std::vector<Metric> metrics;
  for (size_t k = 0; k < device.variables.size(); ++k) {
    metrics.push_back(MetricLocked(line, device.variables[k], device.aliases[k],
                                   true, silent));
  }
  device.born = true;
  Send(topics_.Device(DeviceMessage::kBirth, device.name),
       EncodePayload(Now(), NextSeq(), metrics), kDataQos);
}

void EdgeNode::DeviceDeathLocked(Device& device) {
  device.born = false;
  Send(topics_.Device(DeviceMessage::kDeath, device.name),
       EncodePayload(Now(), NextSeq(), {}), kDataQos);
}

// Finds the variable's position on the device to get its alias. A variable the device does not
// carry sends nothing.
void EdgeNode::DataLocked(const Device& device, LineModel& line,
                          size_t variable, std::optional<uint64_t> seq) {
  size_t k = 0;
  while (k < device.variables.size() && device.variables[k] != variable) ++k;
  if (k == device.variables.size()) return;
  Message data{topics_.Device(DeviceMessage::kData, device.name),
               EncodePayload(Now(), NextSeq(),
                             {MetricLocked(line, variable, device.aliases[k],
                                           false, false)}),
               kDataQos, false};
  // A delivered callback is attached only when someone listens: the link's per-line notice or a
  // journal record. Value has a seq only when there is a journal, so Delivered is called only
  // then.
  if (links_.delivered || seq) {
    // The link ends before the edge node does; the journal after it.
    data.delivered = [this, name = line.config.name, seq] {
      if (links_.delivered) links_.delivered(name);
      if (seq) links_.journal->Delivered(*seq);
    };
  }
  links_.send(data);
}

// In a payload of its own, never beside live metrics, by alias, with the
// time it was read.
bool EdgeNode::SendHistory(const store::StoredValue& value,
                           std::function<void()> delivered) {
  // Returns false while the node is not born or not connected. Otherwise it returns true, or the
  // link's answer. When names repeat, the last matching variable wins.
  std::lock_guard lock(mutex_);
  if (!born_ || !connected_) return false;
  const auto found = lines_.find(value.line);
  std::optional<size_t> variable;
  if (found != lines_.end()) {
    const auto& vars = found->second.config.variables;
    for (size_t i = 0; i < vars.size(); ++i) {
      if (vars[i].name == value.variable) variable = i;
    }
  }
  if (!variable) {
    // Gone from the plant: no host knows its alias any more.
    Log(Level::kDebug, "sparkplug: stored value of " + value.line + "/" +
                           value.variable + " dropped: not in the plant");
    // Calling delivered lets the journal treat a value that left the plant as done.
    delivered();
    return true;
  }
  const LineModel& line = found->second;
  const Device& device = devices_[line.device[*variable]];
  // A dead device takes no data; the next session tries again.
  if (!device.born) return true;
  size_t k = 0;
  while (device.variables[k] != *variable) ++k;
  const VariableConfig& v = line.config.variables[*variable];
  Metric m;
  m.alias = device.aliases[k];
  m.timestamp = Millis(value.sample.attemptAt);
  // historical marks this as a past value. Quality is added only when it is not good, and
  // toldNotGood is left alone, since a history payload stands apart from the live ones.
  m.historical = true;
  const Quality quality =
      PutValue(m, MetricType(v), value.sample.value, value.quality);
  if (quality != Quality::kGood) {
    m.properties.push_back({"Quality", DataType::kInt32, QualityCode(quality)});
  }
  return links_.send(Message{topics_.Device(DeviceMessage::kData, device.name),
                             EncodePayload(Now(), NextSeq(), {m}), kDataQos,
                             false, std::move(delivered)});
}

// A linear search that returns the first device with that line and station.
std::optional<size_t> EdgeNode::DeviceOf(const std::string& line,
                                         int station) const {
  for (size_t d = 0; d < devices_.size(); ++d) {
    if (devices_[d].line == line && devices_[d].station == station) return d;
  }
  return std::nullopt;
}

// Every sample is held and journalled even when nothing is published. Publishing needs both the
// node and the device born, and a change in the sample.
void EdgeNode::Value(const LineConfig& line, size_t variable,
                     const Sample& sample, Quality quality) {
  std::lock_guard lock(mutex_);
  const auto found = lines_.find(line.name);
  if (found == lines_.end() || variable >= found->second.held.size()) return;
  LineModel& model = found->second;
  std::optional<Held>& held = model.held[variable];
  // A republish of what the host already has (after a reload) is not news.
  const bool same =
      held && held->quality == quality && SameSample(held->sample, sample);
  // Held before any publishing, so a later birth shows this sample even if it is not sent now.
  held = Held{sample, quality};
  std::optional<uint64_t> seq;
  if (links_.journal) {
    const VariableConfig& v = model.config.variables[variable];
    seq = links_.journal->Record(line.name, v.name, v.unit, sample, quality);
  }
  const Device& device = devices_[model.device[variable]];
  // Publishing clears owed, so the result of a pending command will not send the same value again.
  if (born_ && device.born && !same) {
    DataLocked(device, model, variable, seq);
    model.owed[variable] = false;
  }
}

// An answer marks the station alive and births its device at once if the node is born. Silence
// counts only when slow is set, and only once, so the warning and the DDEATH come a single time.
void EdgeNode::Station(const LineConfig& line, int station, bool answered,
                       bool slow) {
  std::lock_guard lock(mutex_);
  const auto d = DeviceOf(line.name, station);
  if (!d) return;
  Device& device = devices_[*d];
  if (answered) {
    device.answer = Answer::kAnswering;
    if (born_ && !device.born) DeviceBirthLocked(device);
  } else if (slow && device.answer != Answer::kSilent) {
    device.answer = Answer::kSilent;
    Log(Level::kWarning, "sparkplug: device " + device.name + " is dead");
    if (device.born) DeviceDeathLocked(device);
  }
}

// The host sees what the controller holds after every command, written
// or refused: the value read back, or else the value as it is.
void EdgeNode::Result(const LineConfig& line, size_t variable,
                      const SetResult& result) {
  std::lock_guard lock(mutex_);
  const auto found = lines_.find(line.name);
  if (found == lines_.end() || variable >= found->second.held.size()) return;
  LineModel& model = found->second;
  const Device& device = devices_[model.device[variable]];
  const std::string what = "sparkplug: command to " + device.name + "/" +
                           line.variables[variable].name;
  if (result.ok && result.verified) {
    Log(Level::kInfo, what + " written and read back");
  } else {
    Log(Level::kWarning,
        what + (result.ok ? " written, not verified: " : " refused: ") +
            Printable(result.error, 200));
  }
  // Only a command whose value has not been published since gets a fresh DDATA of the held value.
  // Nothing is sent when no value is held.
  if (!model.owed[variable]) return;
  model.owed[variable] = false;
  if (!born_ || !device.born || !model.held[variable]) return;
  DataLocked(device, model, variable);
}

std::vector<EdgeNode::Write> EdgeNode::Take(const std::string& topic,
                                            const std::string& payload,
                                            bool retained) {
  std::lock_guard lock(mutex_);
  // A topic that Parse does not recognise is dropped. Only device commands yield writes, which go
  // back to the caller.
  const auto incoming = topics_.Parse(topic, primaryHost_);
  if (!incoming) return {};
  switch (incoming->kind) {
    case Topics::Incoming::Kind::kState:
      TakeState(payload);
      return {};
    case Topics::Incoming::Kind::kNodeCommand:
      TakeNodeCommand(payload, retained);
      return {};
    case Topics::Incoming::Kind::kDeviceCommand: {
      // The write desk refuses a retained request, with the others.
      std::vector<Write> writes = TakeDeviceCommand(incoming->device, payload);
      return writes;
    }
  }
  return {};
}

void EdgeNode::TakeState(const std::string& payload) {
  if (payload.size() > kMaxStateBytes || !ValidUtf8(payload)) {
    Log(Level::kWarning, "sparkplug: STATE of " + primaryHost_ +
                             " refused: not short UTF-8 JSON");
    return;
  }
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and is
  // refused below.
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("online") || !j["online"].is_boolean()) {
    Log(Level::kWarning, "sparkplug: STATE of " + primaryHost_ +
                             " refused: no boolean 'online'");
    return;
  }
  // is_number_unsigned refuses a negative or a fractional timestamp.
  if (!j.contains("timestamp") || !j["timestamp"].is_number_unsigned()) {
    Log(Level::kWarning, "sparkplug: STATE of " + primaryHost_ +
                             " refused: no 'timestamp' in milliseconds");
    return;
  }
  const bool online = j["online"].get<bool>();
  const uint64_t timestamp = j["timestamp"].get<uint64_t>();
  // The host's will carries the timestamp of its birth, so an equal one
  // is news; an older one was overtaken (a late will of a past session).
  if (stateTimestamp_ && timestamp < *stateTimestamp_) {
    Log(Level::kInfo, "sparkplug: STATE of " + primaryHost_ + " (" +
                          (online ? "online" : "offline") + ", " +
                          std::to_string(timestamp) +
                          ") ignored: older than the last, " +
                          std::to_string(*stateTimestamp_));
    return;
  }
  // Example: after online at 1000, a will saying offline at 900 is ignored, while offline at 1000
  // is taken.
  stateTimestamp_ = timestamp;
  // Only a change acts. Online births the node if it is not born; offline while born makes the
  // link reconnect.
  if (online == hostOnline_) return;
  hostOnline_ = online;
  Log(Level::kInfo, "sparkplug: primary host " + primaryHost_ +
                        (online ? " is online" : " is offline"));
  if (online) {
    if (!born_) BirthLocked();
  } else if (born_) {
    // The host must see this node born while it watches: a new session
    // whose births wait for it.
    links_.reconnect();
  }
}

void EdgeNode::TakeNodeCommand(const std::string& payload, bool retained) {
  if (retained) {
    Log(Level::kWarning, "sparkplug: NCMD refused: it was retained");
    return;
  }
  const Command command = DecodeCommand(payload);
  if (!command.error.empty()) {
    Log(Level::kWarning, "sparkplug: NCMD refused: " + command.error);
    return;
  }
  // Any number of rebirth = true metrics births the node once. Every other metric is logged and
  // refused without stopping the rest.
  bool rebirth = false;
  for (const CommandMetric& m : command.metrics) {
    if (m.name == kRebirth && m.boolean == true) {
      rebirth = true;
    } else {
      Log(Level::kWarning, "sparkplug: NCMD metric " + Printable(m.name, 64) +
                               " refused: the node takes " + kRebirth +
                               " = true only");
    }
  }
  if (rebirth) {
    Log(Level::kInfo, "sparkplug: rebirth asked for");
    // Starts the seq again at 0 and sends NBIRTH and every DBIRTH anew, even when the node is
    // already born.
    BirthLocked();
  }
}

std::vector<EdgeNode::Write> EdgeNode::TakeDeviceCommand(
    const std::string& name, const std::string& payload) {
  // When names repeat, the last device with that name wins.
  const Device* device = nullptr;
  for (const Device& d : devices_) {
    if (d.name == name) device = &d;
  }
  const std::string where = "sparkplug: DCMD to " + Printable(name, 64);
  if (device == nullptr) {
    Log(Level::kWarning, where + " refused: no such device");
    return {};
  }
  const Command command = DecodeCommand(payload);
  if (!command.error.empty()) {
    Log(Level::kWarning, where + " refused: " + command.error);
    return {};
  }
  const LineModel& line = lines_.at(device->line);
  std::vector<Write> writes;
  for (const CommandMetric& m : command.metrics) {
    std::optional<size_t> variable;
    // A metric matches by alias when it has one, and by name otherwise; the last match wins.
    for (size_t k = 0; k < device->variables.size(); ++k) {
      const VariableConfig& v = line.config.variables[device->variables[k]];
      if ((m.alias && *m.alias == device->aliases[k]) ||
          (!m.alias && m.name == v.name)) {
        variable = device->variables[k];
      }
    }
    const std::string metric =
        m.alias ? "alias " + std::to_string(*m.alias) : Printable(m.name, 64);
    if (!variable) {
      Log(Level::kWarning, where + " refused: no metric " + metric);
      continue;
    }
    if (!m.number) {
      Log(Level::kWarning,
          where + " metric " + metric + " refused: " + m.error);
      continue;
    }
    // Marked through lines_.at because line is const. owed makes Result publish the value read
    // afterwards, and the request carries only the number.
    lines_.at(device->line).owed[*variable] = true;
    ParsedRequest request;
    request.request = SetRequest{*m.number, {}};
    writes.push_back(
        {line.config.name, line.config.variables[*variable].name, request});
  }
  return writes;
}

// Each born device gets DDEATH under its old model. Model then rebuilds, and if the node was born,
// BirthLocked sends NBIRTH and the DBIRTHs for the new plant.
void EdgeNode::Replant(const Plant& plant) {
  std::lock_guard lock(mutex_);
  for (Device& device : devices_) {
    if (device.born) DeviceDeathLocked(device);
  }
  Model(plant);
  if (born_) BirthLocked();
}

}  // namespace gateway::sparkplug

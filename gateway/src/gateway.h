// The running plant: the broker link with its profile, one worker per line
// in the core's line table, and the doors the plant asks for (doors.h). A
// reload restarts only what changed.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/broker_profile.h"
#include "core/door.h"
#include "core/line_table.h"
#include "core/sink_relay.h"
#include "line/line_worker.h"
#include "line/write_desk.h"
#include "mqtt/mqtt_link.h"
#include "plant/plant.h"
#include "store/journal.h"

namespace gateway {

class Gateway {
 public:
  Gateway(std::shared_ptr<const melbax::Driver> driver, bool readOnly);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The plant must have been read and declared without errors.
  bool Start(const Plant& plant, std::string& error);
  // Lines whose settings changed are stopped and started again, the others
  // go on with their waiting writes and take new ones throughout; the
  // profile clears or rebirths what changed. A new broker, profile, prefix
  // or name restarts every line and the link.
  bool Reload(const Plant& plant, std::string& error);
  // Every line stops side by side; then offline is published, and the
  // link ends.
  void Stop();

 private:
  void MakeProfile(const Plant& plant);
  void OpenJournal(const Plant& plant);
  std::unique_ptr<MqttLink> MakeLink(const Plant& plant);
  std::shared_ptr<LineWorker> MakeLine(const LineConfig& line);
  static void StopAll(LineTable::Lines& lines);

  std::shared_ptr<const melbax::Driver> driver_;
  bool readOnly_;
  // Ids of requests already taken, for every line and across reloads.
  IdMemory ids_;
  Plant plant_;
  LineTable lines_;
  // With [store], kept as started until a restart; it outlives every
  // profile that renders it.
  std::unique_ptr<store::Journal> journal_;
  std::optional<StoreConfig> store_;
  std::unique_ptr<BrokerProfile> profile_;
  SinkRelay relay_;
  // What the lines hand out passes through every door, then the relay to
  // the profile. The doors keep the tables they started with until a
  // restart.
  Doors doors_;
  DoorFan fan_{doors_, relay_};
  Plant started_;
  // Replaced by a reload that changes the broker, while the profile's
  // publishes may come from any thread.
  std::shared_mutex linkMutex_;
  std::unique_ptr<MqttLink> link_;
};

}  // namespace gateway

// The running plant: the broker link and one worker per line, started,
// reloaded and stopped as a whole.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line_worker.h"
#include "mqtt_link.h"
#include "plant.h"

namespace gateway {

class Gateway {
 public:
  Gateway(std::shared_ptr<const melbax::Driver> driver, bool readOnly);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The plant must have been read and declared without errors.
  bool Start(const Plant& plant, std::string& error);
  // Lines stopped and started with the new plant; the broker link stays
  // unless its settings or the gateway's name changed.
  bool Reload(const Plant& plant, std::string& error);
  // offline published, ports closed, instances ended, threads joined.
  void Stop();

 private:
  void Republish();
  void Route(const std::string& topic, const std::string& payload);
  std::unique_ptr<MqttLink> MakeLink(const Plant& plant);
  std::vector<std::unique_ptr<LineWorker>> MakeLines(const Plant& plant);

  std::shared_ptr<const melbax::Driver> driver_;
  bool readOnly_;
  Plant plant_;
  std::unique_ptr<MqttLink> link_;
  std::mutex linesMutex_;
  std::vector<std::unique_ptr<LineWorker>> lines_;
};

}  // namespace gateway

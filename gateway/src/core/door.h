// A door besides the broker's profile (the web, Modbus TCP): it sees what
// the lines hand out before the profile does, asks the core for writes
// like every door, and starts and stops with the gateway. The gateway
// holds a list of them and knows none by name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/line_table.h"
#include "line/line_sink.h"
#include "plant/plant.h"
#include "store/stored_value.h"

namespace gateway {

// A door's own counter or gauge, for the metrics another door serves.
struct DoorMetric {
  std::string name;
  std::string help;
  std::string type;  // counter or gauge
  std::vector<std::pair<std::vector<std::pair<std::string, std::string>>,
                        double>>
      samples;  // labels, value
};

class Door : public LineSink {
 public:
  // Binds and starts serving; false with `error`.
  virtual bool Start(std::string& error) = 0;
  // Serves no more; writes it handed in still get their results.
  virtual void Stop() = 0;
  // A reload, before the next lines run. A door keeps the settings of its
  // own table until the gateway starts again.
  virtual void Replant(const Plant& plant) = 0;
  // The broker link's news, for a door that shows it.
  virtual void BrokerConnected(bool /*connected*/) {}
  // The broker acknowledged a value of `line` (any thread).
  virtual void Delivered(const std::string& /*line*/) {}
  // Adds the door's counters.
  virtual void Metrics(std::vector<DoorMetric>& /*into*/) const {}
};

using Doors = std::vector<std::unique_ptr<Door>>;

// What a door is made with.
struct DoorContext {
  LineTable& lines;
  bool readOnly = false;
  // Every door's counters, for the door that serves metrics.
  std::function<std::vector<DoorMetric>()> metrics;
  // How the journal stands; empty without one.
  std::function<store::StoreStats()> store;
};

// Hands each of the lines' calls to every door, then to the profile's
// relay. Set up before any line runs; the doors stay until the end.
class DoorFan : public LineSink {
 public:
  DoorFan(const Doors& doors, LineSink& next) : doors_(doors), next_(next) {}

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override {
    for (const auto& d : doors_) d->Value(line, variable, sample, quality);
    next_.Value(line, variable, sample, quality);
  }
  void Health(const LineConfig& line, const HealthReport& health) override {
    for (const auto& d : doors_) d->Health(line, health);
    next_.Health(line, health);
  }
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override {
    for (const auto& d : doors_) d->Result(line, variable, result);
    next_.Result(line, variable, result);
  }
  void Station(const LineConfig& line, int station, bool answered,
               bool slow) override {
    for (const auto& d : doors_) d->Station(line, station, answered, slow);
    next_.Station(line, station, answered, slow);
  }
  void Sampled(const LineConfig& line, size_t variable,
               const Sample& sample) override {
    for (const auto& d : doors_) d->Sampled(line, variable, sample);
    next_.Sampled(line, variable, sample);
  }
  void Exchange(const LineConfig& line, bool ok, int retries,
                std::chrono::nanoseconds took) override {
    for (const auto& d : doors_) d->Exchange(line, ok, retries, took);
    next_.Exchange(line, ok, retries, took);
  }

 private:
  const Doors& doors_;
  LineSink& next_;
};

}  // namespace gateway

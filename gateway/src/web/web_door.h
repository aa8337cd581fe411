// The web door: the page, its API and /metrics (web_server.h), fed by the
// state tap (web_state.h) that sees everything the lines hand out.
#pragma once

#include <memory>
#include <string>

#include "core/door.h"
#include "web/web_server.h"
#include "web/web_state.h"

namespace gateway::web {

class WebDoor : public Door {
 public:
  WebDoor(const Plant& plant, const DoorContext& context);
  ~WebDoor() override;

  bool Start(std::string& error) override;
  void Stop() override;
  void Replant(const Plant& plant) override;
  void BrokerConnected(bool connected) override;
  void Delivered(const std::string& line) override;

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override {
    state_.Value(line, variable, sample, quality);
  }
  void Health(const LineConfig& line, const HealthReport& health) override {
    state_.Health(line, health);
  }
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override {
    state_.Result(line, variable, result);
  }
  void Station(const LineConfig& line, int station, bool answered,
               bool slow) override {
    state_.Station(line, station, answered, slow);
  }
  void Sampled(const LineConfig& line, size_t variable,
               const Sample& sample) override {
    state_.Sampled(line, variable, sample);
  }
  void Exchange(const LineConfig& line, bool ok, int retries,
                std::chrono::nanoseconds took) override {
    state_.Exchange(line, ok, retries, took);
  }

 private:
  // Queue depths and the other doors' counters, before a scrape.
  void Refresh();

  DoorContext context_;
  // Kept until the gateway starts again.
  HttpConfig http_;
  bool writes_;
  WebState state_;
  std::unique_ptr<WebServer> server_;
};

// The web door of a plant with [http]; none without.
std::unique_ptr<Door> MakeWebDoor(const Plant& plant,
                                  const DoorContext& context);

}  // namespace gateway::web

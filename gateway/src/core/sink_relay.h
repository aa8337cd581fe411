// Hands what the lines say on to the current profile, which a reload that
// changes the broker replaces while lines may still answer writes.
#pragma once

#include <shared_mutex>

#include "line/line_sink.h"

namespace gateway {

class SinkRelay : public LineSink {
 public:
  void SetTarget(LineSink* target) {
    std::unique_lock lock(mutex_);
    target_ = target;
  }

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override {
    std::shared_lock lock(mutex_);
    if (target_) target_->Value(line, variable, sample, quality);
  }
  void Health(const LineConfig& line, const HealthReport& health) override {
    std::shared_lock lock(mutex_);
    if (target_) target_->Health(line, health);
  }
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override {
    std::shared_lock lock(mutex_);
    if (target_) target_->Result(line, variable, result);
  }
  void Station(const LineConfig& line, int station, bool answered,
               bool slow) override {
    std::shared_lock lock(mutex_);
    if (target_) target_->Station(line, station, answered, slow);
  }

 private:
  std::shared_mutex mutex_;
  LineSink* target_ = nullptr;
};

}  // namespace gateway

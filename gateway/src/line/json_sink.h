// The JSON profile: each value, health and result on a topic of its own
// (see mqtt/topics.h), as JSON.
#pragma once

#include <functional>
#include <string>

#include "line/line_sink.h"
#include "mqtt/topics.h"

namespace gateway {

using PublishFunction = std::function<void(
    const std::string& topic, const std::string& payload, bool retain)>;

class JsonSink : public LineSink {
 public:
  JsonSink(const Topics& topics, PublishFunction publish)
      : topics_(topics), publish_(std::move(publish)) {}

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override;
  void Health(const LineConfig& line, const std::string& json) override;
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override;
  void Station(const LineConfig&, int, bool, bool) override {}

  // A result for a line or variable that does not exist.
  void Result(const std::string& line, const std::string& variable,
              const SetResult& result);

 private:
  Topics topics_;
  PublishFunction publish_;
};

}  // namespace gateway

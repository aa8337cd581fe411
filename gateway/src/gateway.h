// The running plant: the broker link and one worker per line. A reload
// restarts only what changed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line/json_sink.h"
#include "line/line_worker.h"
#include "line/write_desk.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/topics.h"
#include "plant/plant.h"
#include "sparkplug/edge_node.h"
#include "web/web_server.h"
#include "web/web_state.h"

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
  // go on with their waiting writes; retained topics of what is gone are
  // cleared (JSON), or the edge node is born again (Sparkplug). A new
  // broker, profile, prefix or name restarts everything.
  bool Reload(const Plant& plant, std::string& error);
  // Every line stops side by side; then offline is published, and the
  // link ends.
  void Stop();

 private:
  void Republish();
  void Route(const std::string& topic, const std::string& payload,
             bool retained);
  void Publish(const std::string& topic, const std::string& payload,
               bool retain);
  // The profile's part: a JSON sink or an edge node, and the link's
  // session; made with each new link.
  void MakeProfile(const Plant& plant);
  std::unique_ptr<MqttLink> MakeLink(const Plant& plant);
  void RouteCommand(const std::string& topic, const std::string& payload,
                    bool retained);
  std::unique_ptr<LineWorker> MakeLine(const LineConfig& line);
  static void StopAll(std::vector<std::unique_ptr<LineWorker>>& lines);
  // A write request from the web page, to the line's write desk; false
  // when there is no such variable.
  bool WebWrite(const std::string& line, const std::string& variable,
                const std::string& body);
  void CountWaitingWrites();

  std::shared_ptr<const melbax::Driver> driver_;
  bool readOnly_;
  // Ids of requests already taken, for every line and across reloads.
  IdMemory ids_;
  Plant plant_;
  Topics topics_{"", ""};
  std::unique_ptr<JsonSink> json_;
  std::unique_ptr<sparkplug::EdgeNode> edge_;
  LineSink* sink_ = nullptr;
  // With [http]: what the lines hand out passes through web_ to sink_.
  // The web server keeps the [http] it started with until a restart.
  std::unique_ptr<web::WebState> web_;
  std::unique_ptr<web::WebServer> server_;
  std::optional<HttpConfig> http_;
  // The link is replaced only while no line runs.
  std::unique_ptr<MqttLink> link_;
  std::mutex linesMutex_;
  std::vector<std::unique_ptr<LineWorker>> lines_;
};

}  // namespace gateway

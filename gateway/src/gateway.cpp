#include "gateway.h"

#include <kaviros/kaviros.h>

#include <set>

#include "common/log.h"
#include "common/text.h"
#include "line/request.h"

namespace gateway {
Gateway::Gateway(std::shared_ptr<const melbax::Driver> driver, bool readOnly)
    : driver_(std::move(driver)), readOnly_(readOnly) {}

Gateway::~Gateway() { Stop(); }

void Gateway::MakeProfile(const Plant& plant) {
  topics_ = Topics(plant.broker.prefix, plant.name);
  json_.reset();
  edge_.reset();
  if (plant.broker.profile == Profile::kSparkplug) {
    edge_ = std::make_unique<sparkplug::EdgeNode>(
        plant, sparkplug::EdgeNode::Links{[this](const MqttLink::Message& m) {
                                            return link_ &&
                                                   link_->PublishNow(m);
                                          },
                                          [this] {
                                            if (link_) link_->Reconnect();
                                          }});
    sink_ = edge_.get();
  } else {
    json_ = std::make_unique<JsonSink>(
        topics_, [this](const std::string& topic, const std::string& payload,
                        bool retain) { Publish(topic, payload, retain); });
    sink_ = json_.get();
  }
  if (web_) web_->SetNext(sink_);
}

std::unique_ptr<MqttLink> Gateway::MakeLink(const Plant& plant) {
  MqttLink::Session session;
  if (edge_) {
    session = edge_->Session();
  } else {
    const MqttLink::Message offline{topics_.GatewayStatus(), "offline",
                                    plant.broker.qos, true};
    session.subscriptions = {topics_.SetSubscription()};
    session.will = [offline] { return offline; };
    session.hello = MqttLink::Message{topics_.GatewayStatus(), "online",
                                      plant.broker.qos, true};
    session.goodbye = [offline] { return offline; };
  }
  return std::make_unique<MqttLink>(
      std::move(session), plant.name, plant.broker,
      MqttLink::Handlers{
          [this] {
            if (web_) web_->Connected(true);
            // A new session: the edge node's births carry every value.
            if (edge_) {
              edge_->Connected();
            } else {
              Republish();
            }
          },
          [this] {
            if (web_) web_->Connected(false);
            if (edge_) edge_->Disconnected();
          },
          [this](const std::string& topic, const std::string& payload,
                 bool retained) { Route(topic, payload, retained); },
          [this](bool granted) {
            std::lock_guard lock(linesMutex_);
            for (auto& line : lines_) line->SetSubscribed(granted);
          }});
}

std::unique_ptr<LineWorker> Gateway::MakeLine(const LineConfig& line) {
  LineSink& sink = web_ ? static_cast<LineSink&>(*web_) : *sink_;
  return std::make_unique<LineWorker>(line, driver_, sink,
                                      LineOptions{readOnly_}, ids_);
}

void Gateway::Publish(const std::string& topic, const std::string& payload,
                      bool retain) {
  if (link_) link_->Publish(topic, payload, retain);
}

bool Gateway::Start(const Plant& plant, std::string& error) {
  plant_ = plant;
  http_ = plant.http;
  if (http_) {
    web_ = std::make_unique<web::WebState>();
    web_->Replant(plant, readOnly_, http_->writes && !readOnly_);
  }
  MakeProfile(plant);
  link_ = MakeLink(plant);
  std::vector<std::unique_ptr<LineWorker>> lines;
  for (const LineConfig& line : plant.lines) lines.push_back(MakeLine(line));
  for (auto& line : lines) line->Start();
  {
    std::lock_guard lock(linesMutex_);
    lines_ = std::move(lines);
  }
  if (!link_->Start(error)) return false;
  if (http_) {
    server_ = std::make_unique<web::WebServer>(
        *http_, http_->writes && !readOnly_, *web_,
        web::WebServer::Hooks{
            [this](const std::string& line, const std::string& variable,
                   const std::string& body) {
              return WebWrite(line, variable, body);
            },
            [this] { CountWaitingWrites(); }});
    if (!server_->Start(error)) return false;
  }
  Log(Level::kInfo, "gateway " + plant.name +
                        " started: " + std::to_string(plant.lines.size()) +
                        " lines" + (readOnly_ ? ", read-only" : ""));
  return true;
}

void Gateway::StopAll(std::vector<std::unique_ptr<LineWorker>>& lines) {
  for (auto& line : lines) line->RequestStop();
  for (auto& line : lines) line->Stop();
  lines.clear();
}

bool Gateway::Reload(const Plant& plant, std::string& error) {
  const bool newLink =
      plant.name != plant_.name || !(plant.broker == plant_.broker);
  std::vector<std::unique_ptr<LineWorker>> old;
  {
    std::lock_guard lock(linesMutex_);
    old.swap(lines_);
  }
  // The lines that stay as they are keep running, queue and all.
  std::vector<std::unique_ptr<LineWorker>> kept(plant.lines.size());
  if (!newLink) {
    for (auto& worker : old) {
      for (size_t i = 0; i < plant.lines.size(); ++i) {
        if (worker && !kept[i] && SameLine(worker->config(), plant.lines[i])) {
          kept[i] = std::move(worker);
        }
      }
    }
  }
  std::vector<std::unique_ptr<LineWorker>> stopping;
  for (auto& worker : old) {
    if (worker) stopping.push_back(std::move(worker));
  }
  // What was published and is no longer in the plant (all of it when the
  // base of the topics changed) is cleared, while the link that published
  // it still runs.
  std::set<std::string> gone;
  for (auto& worker : stopping) {
    if (!json_) break;
    gone.insert(topics_.LineStatus(worker->name()));
    for (const VariableConfig& v : worker->config().variables) {
      gone.insert(topics_.Value(worker->name(), v.name));
    }
  }
  StopAll(stopping);
  const Topics next(plant.broker.prefix, plant.name);
  for (const LineConfig& line : plant.lines) {
    gone.erase(next.LineStatus(line.name));
    for (const VariableConfig& v : line.variables) {
      gone.erase(next.Value(line.name, v.name));
    }
  }
  for (const std::string& topic : gone) Publish(topic, "", true);
  plant_ = plant;
  if (plant.http != http_) {
    Log(Level::kWarning,
        "[http] changed: the web server keeps its settings until the "
        "gateway starts again");
  }
  if (web_) web_->Replant(plant, readOnly_, http_->writes && !readOnly_);
  if (newLink) {
    // No line runs and the old link has ended: nothing reads these now.
    link_->Stop();
    link_.reset();
    MakeProfile(plant);
    link_ = MakeLink(plant);
  } else if (edge_) {
    edge_->Replant(plant);
  }
  size_t started = 0;
  for (size_t i = 0; i < plant.lines.size(); ++i) {
    if (!kept[i]) {
      kept[i] = MakeLine(plant.lines[i]);
      kept[i]->Start();
      ++started;
    }
  }
  {
    std::lock_guard lock(linesMutex_);
    lines_ = std::move(kept);
  }
  // The edge node forgot the values with its model: the lines that ran on
  // hand theirs over again.
  if (edge_ && !newLink) Republish();
  if (newLink && !link_->Start(error)) return false;
  Log(Level::kInfo, "plant file " + plant.file + " reloaded: " +
                        std::to_string(plant.lines.size()) + " lines, " +
                        std::to_string(started) + " of them (re)started");
  return true;
}

void Gateway::Stop() {
  // The page goes first: nothing asks the lines for writes while they end.
  if (server_) server_->Stop();
  std::vector<std::unique_ptr<LineWorker>> lines;
  {
    std::lock_guard lock(linesMutex_);
    lines.swap(lines_);
  }
  StopAll(lines);
  if (link_) {
    link_->Stop();
    link_.reset();
  }
}

bool Gateway::WebWrite(const std::string& line, const std::string& variable,
                       const std::string& body) {
  std::lock_guard lock(linesMutex_);
  for (auto& worker : lines_) {
    if (worker->name() != line) continue;
    if (!worker->HasVariable(variable)) return false;
    worker->RequestWrite(variable, body, false);
    return true;
  }
  return false;
}

void Gateway::CountWaitingWrites() {
  std::lock_guard lock(linesMutex_);
  for (auto& worker : lines_) {
    web_->WritesWaiting(worker->name(), worker->WritesWaiting());
  }
}

void Gateway::Republish() {
  std::lock_guard lock(linesMutex_);
  for (auto& line : lines_) line->Republish();
}

void Gateway::RouteCommand(const std::string& topic, const std::string& payload,
                           bool retained) {
  for (const auto& write : edge_->Take(topic, payload, retained)) {
    std::lock_guard lock(linesMutex_);
    for (auto& worker : lines_) {
      if (worker->name() == write.line) {
        worker->RequestWrite(write.variable, write.request, retained);
      }
    }
  }
}

void Gateway::Route(const std::string& topic, const std::string& payload,
                    bool retained) {
  if (edge_) {
    RouteCommand(topic, payload, retained);
    return;
  }
  const auto target = topics_.ParseSet(topic);
  if (!target) return;
  {
    std::lock_guard lock(linesMutex_);
    for (auto& worker : lines_) {
      if (worker->name() != target->line) continue;
      if (worker->HasVariable(target->variable)) {
        worker->RequestWrite(target->variable, payload, retained);
        return;
      }
      break;
    }
  }
  // No such line or variable: answered, so that nobody waits for nothing.
  SetResult result;
  result.id = ParseSetRequest(payload).id;
  result.result = KAVI_REFUSED;
  result.error = "no variable " + Printable(target->variable, 64) +
                 " on a line " + Printable(target->line, 64);
  Log(Level::kWarning, "write request for unknown " +
                           Printable(target->line, 64) + "/" +
                           Printable(target->variable, 64) + " answered");
  json_->Result(target->line, target->variable, result);
}

}  // namespace gateway

#include "gateway.h"

#include <set>

#include "log.h"

namespace gateway {

Gateway::Gateway(std::shared_ptr<const melbax::Driver> driver, bool readOnly)
    : driver_(std::move(driver)), readOnly_(readOnly) {}

Gateway::~Gateway() { Stop(); }

std::unique_ptr<MqttLink> Gateway::MakeLink(const Plant& plant) {
  return std::make_unique<MqttLink>(
      plant.name, plant.broker,
      MqttLink::Handlers{
          [this] { Republish(); },
          [this](const std::string& topic, const std::string& payload) {
            Route(topic, payload);
          }});
}

std::vector<std::unique_ptr<LineWorker>> Gateway::MakeLines(
    const Plant& plant) {
  std::vector<std::unique_ptr<LineWorker>> lines;
  MqttLink* link = link_.get();
  for (const LineConfig& line : plant.lines) {
    lines.push_back(std::make_unique<LineWorker>(
        line, driver_,
        [link](const std::string& topic, const std::string& payload,
               bool retain) { link->Publish(topic, payload, retain); },
        LineOptions{link->base(), readOnly_}));
  }
  return lines;
}

bool Gateway::Start(const Plant& plant, std::string& error) {
  plant_ = plant;
  link_ = MakeLink(plant);
  auto lines = MakeLines(plant);
  for (auto& line : lines) line->Start();
  {
    std::lock_guard lock(linesMutex_);
    lines_ = std::move(lines);
  }
  if (!link_->Start(error)) return false;
  Log(Level::kInfo, "gateway " + plant.name +
                        " started: " + std::to_string(plant.lines.size()) +
                        " lines" + (readOnly_ ? ", read-only" : ""));
  return true;
}

bool Gateway::Reload(const Plant& plant, std::string& error) {
  std::vector<std::unique_ptr<LineWorker>> old;
  {
    std::lock_guard lock(linesMutex_);
    old.swap(lines_);
  }
  std::set<std::string> before;
  for (auto& line : old) {
    for (const VariableConfig& v : line->config().variables) {
      before.insert(line->name() + "/" + v.name);
    }
    line->Stop();
  }
  old.clear();
  const bool newLink =
      plant.name != plant_.name || !(plant.broker == plant_.broker);
  if (newLink) {
    link_->Stop();
    link_ = MakeLink(plant);
  } else {
    // Values that are gone leave no retained message behind.
    for (const LineConfig& line : plant.lines) {
      for (const VariableConfig& v : line.variables) {
        before.erase(line.name + "/" + v.name);
      }
    }
    for (const std::string& gone : before) {
      link_->Publish(link_->base() + "/" + gone, "", true);
    }
  }
  plant_ = plant;
  auto lines = MakeLines(plant);
  for (auto& line : lines) line->Start();
  {
    std::lock_guard lock(linesMutex_);
    lines_ = std::move(lines);
  }
  if (newLink && !link_->Start(error)) return false;
  Log(Level::kInfo, "plant file " + plant.file + " reloaded: " +
                        std::to_string(plant.lines.size()) + " lines");
  return true;
}

void Gateway::Stop() {
  std::vector<std::unique_ptr<LineWorker>> lines;
  {
    std::lock_guard lock(linesMutex_);
    lines.swap(lines_);
  }
  for (auto& line : lines) line->Stop();
  lines.clear();
  if (link_) {
    link_->Stop();
    link_.reset();
  }
}

void Gateway::Republish() {
  std::lock_guard lock(linesMutex_);
  for (auto& line : lines_) line->Republish();
}

void Gateway::Route(const std::string& topic, const std::string& payload) {
  // <base>/<line>/<variable>/set
  const std::string& base = link_->base();
  if (!topic.starts_with(base + "/") || !topic.ends_with("/set")) return;
  const std::string middle =
      topic.substr(base.size() + 1, topic.size() - base.size() - 5);
  const auto slash = middle.find('/');
  if (slash == std::string::npos) return;
  const std::string line = middle.substr(0, slash);
  const std::string variable = middle.substr(slash + 1);
  std::lock_guard lock(linesMutex_);
  for (auto& worker : lines_) {
    if (worker->name() == line) {
      worker->RequestWrite(variable, payload);
      return;
    }
  }
  Log(Level::kWarning, "write to unknown line " + line);
}

}  // namespace gateway

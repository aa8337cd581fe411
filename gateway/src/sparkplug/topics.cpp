/*
 * Builds every Sparkplug topic from the group and edge node ids, and maps an incoming topic back
 * to its kind. Node and Device both go through Join with the message word. Parse compares a topic
 * against the same built strings, so what is subscribed to and what is recognised cannot drift
 * apart.
 */
#include "sparkplug/topics.h"

namespace gateway::sparkplug {
namespace {

constexpr std::string_view kNamespace = "spBv1.0";

const char* Word(NodeMessage kind) {
  switch (kind) {
    case NodeMessage::kBirth:
      return "NBIRTH";
    case NodeMessage::kDeath:
      return "NDEATH";
    case NodeMessage::kCommand:
      return "NCMD";
  }
  // An enumerator outside the switch gives an empty word, and so a topic with an empty level.
  return "";
}

const char* Word(DeviceMessage kind) {
  switch (kind) {
    case DeviceMessage::kBirth:
      return "DBIRTH";
    case DeviceMessage::kDeath:
      return "DDEATH";
    case DeviceMessage::kData:
      return "DDATA";
    case DeviceMessage::kCommand:
      return "DCMD";
  }
  return "";
}

std::string Join(std::string_view group, std::string_view word,
                 std::string_view edgeNode) {
  std::string topic(kNamespace);
  topic.append("/").append(group).append("/").append(word).append("/").append(
      edgeNode);
  return topic;
}

}  // namespace

Topics::Topics(std::string_view group, std::string_view edgeNode)
    : group_(group), edgeNode_(edgeNode) {}

std::string Topics::Node(NodeMessage kind) const {
  return Join(group_, Word(kind), edgeNode_);
}

std::string Topics::Device(DeviceMessage kind, std::string_view device) const {
  // The device name is appended as one more level after the node topic.
  return Join(group_, Word(kind), edgeNode_).append("/").append(device);
}

std::string Topics::DeviceCommands() const {
  // "+" is the MQTT single-level wildcard, so this topic is for subscribing only.
  return Device(DeviceMessage::kCommand, "+");
}

std::string Topics::State(std::string_view primaryHost) {
  std::string topic(kNamespace);
  topic.append("/STATE/").append(primaryHost);
  return topic;
}

std::optional<Topics::Incoming> Topics::Parse(
    std::string_view topic, std::string_view primaryHost) const {
  // With no primary host configured, "spBv1.0/STATE/" itself is never taken as STATE.
  if (!primaryHost.empty() && topic == State(primaryHost)) {
    return Incoming{Incoming::Kind::kState, {}};
  }
  if (topic == Node(NodeMessage::kCommand)) {
    return Incoming{Incoming::Kind::kNodeCommand, {}};
  }
  const std::string prefix = Join(group_, "DCMD", edgeNode_) + "/";
  // The size check refuses an empty device name, as in ".../DCMD/node/".
  if (topic.size() > prefix.size() && topic.starts_with(prefix)) {
    const std::string_view device = topic.substr(prefix.size());
    // A deeper topic, such as ".../DCMD/node/Line1/x", names no device and is refused.
    if (device.find('/') == std::string_view::npos) {
      return Incoming{Incoming::Kind::kDeviceCommand, std::string(device)};
    }
  }
  return std::nullopt;
}

}  // namespace gateway::sparkplug

// Every Sparkplug B topic the edge node publishes or takes, made here and
// nowhere else:
//   spBv1.0/<group>/NBIRTH|NDEATH|NCMD/<edge node>
//   spBv1.0/<group>/DBIRTH|DDEATH|DDATA|DCMD/<edge node>/<device>
//   spBv1.0/STATE/<primary host>
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway::sparkplug {

enum class NodeMessage { kBirth, kDeath, kCommand };
enum class DeviceMessage { kBirth, kDeath, kData, kCommand };

class Topics {
 public:
  Topics(std::string_view group, std::string_view edgeNode);

  std::string Node(NodeMessage kind) const;
  std::string Device(DeviceMessage kind, std::string_view device) const;
  // Commands to any device of this edge node.
  std::string DeviceCommands() const;
  static std::string State(std::string_view primaryHost);

  struct Incoming {
    enum class Kind { kNodeCommand, kDeviceCommand, kState };
    Kind kind;
    std::string device;  // of a device command
  };
  // What a topic the edge node subscribed to is; empty for anything else.
  std::optional<Incoming> Parse(std::string_view topic,
                                std::string_view primaryHost) const;

 private:
  std::string group_;
  std::string edgeNode_;
};

}  // namespace gateway::sparkplug

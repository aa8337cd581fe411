// The plant's own rules: which reload leaves a line as it was, the names
// of its devices, where its state is kept.
#include "plant/plant.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "melbax/address.h"

namespace gateway {

// Only the exact texts "localhost" and "::1", or an IPv4 address whose first octet is 127, count
// as loopback; any other host name or spelling does not.
bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
         (ntohl(v4.s_addr) >> 24) == 127;
}

namespace {

// Compares every setting that shapes polling and publishing. The Where positions are left out, so
// moving a variable within the file is not a change.
bool SameVariable(const VariableConfig& a, const VariableConfig& b) {
  return a.name == b.name && a.address.text == b.address.text &&
         a.address.type() == b.address.type() && a.scale == b.scale &&
         a.offset == b.offset && a.unit == b.unit &&
         a.intervalMs == b.intervalMs && a.writable == b.writable &&
         a.min == b.min && a.max == b.max && a.deadband == b.deadband &&
         a.heartbeatS == b.heartbeatS;
}

}  // namespace

bool SameLine(const LineConfig& a, const LineConfig& b) {
  if (a.name != b.name || a.port != b.port ||
      a.settings.baudRate != b.settings.baudRate ||
      a.settings.byteSize != b.settings.byteSize ||
      a.settings.stopBits != b.settings.stopBits ||
      a.settings.parity != b.settings.parity || a.timeoutMs != b.timeoutMs ||
      a.slowPollMs != b.slowPollMs || a.writeQueue != b.writeQueue ||
      a.variables.size() != b.variables.size()) {
    return false;
  }
  // Variables are compared by index, so reordering them makes the two lines differ.
  for (size_t i = 0; i < a.variables.size(); ++i) {
    if (!SameVariable(a.variables[i], b.variables[i])) return false;
  }
  return true;
}

std::string StateFolder() {
  // systemd's StateDirectory=: a list separated by ':', ours the first.
  const char* folders = std::getenv("STATE_DIRECTORY");
  if (folders == nullptr) return {};
  // strcspn stops at the first ':', so "/var/lib/gw:/var/lib/x" gives "/var/lib/gw"; an unset
  // variable gives an empty folder.
  return std::string(folders, std::strcspn(folders, ":"));
}

std::string BdSeqPath(const BrokerConfig& broker) {
  if (broker.profile != Profile::kSparkplug) return {};
  if (!broker.bdSeqFile.empty()) return broker.bdSeqFile;
  const std::string folder = StateFolder();
  if (folder.empty()) return {};
  // With folder "/var/lib/gw" and edge node "press1", the result is "/var/lib/gw/bdseq-press1".
  return folder + "/bdseq-" + broker.edgeNodeId;
}

std::string DeviceName(const LineConfig& line, int station) {
  const auto named = line.deviceNames.find(station);
  if (named != line.deviceNames.end()) return named->second;
  // A station missing from deviceNames gives the line name, '-' and melbax::StationText(station);
  // station 1 of line "press" becomes "press-01".
  std::string name = line.name;
  name.append("-").append(melbax::StationText(station));
  return name;
}

}  // namespace gateway

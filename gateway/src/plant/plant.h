// The plant file: which broker, which lines, which variables. Read and
// checked in full before anything starts; every error names file, line
// and column.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "melbax/address.h"
#include "melbax/driver.h"
#include "melbax/instance.h"

namespace gateway {

struct Where {
  uint32_t line = 0;
  uint32_t column = 0;
};

// How values and writes look on the broker.
enum class Profile { kJson, kSparkplug };

struct BrokerConfig {
  std::string host;
  int port = 1883;
  std::string prefix = "kaviros";
  int qos = 1;
  int keepaliveS = 30;
  std::string username;
  std::string passwordFile;
  std::string password;  // read from passwordFile
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  Profile profile = Profile::kJson;
  // Sparkplug B: the group and edge node ids (the gateway's name unless
  // given), and the primary host whose STATE births wait for (none: no
  // waiting).
  std::string groupId;
  std::string edgeNodeId;
  std::string primaryHostId;
  // Where bdSeq is kept across restarts, as the plant file names it.
  std::string bdSeqFile;
  bool operator==(const BrokerConfig&) const = default;
};

struct VariableConfig {
  std::string name;
  melbax::Address address;
  double scale = 1.0;
  double offset = 0.0;
  std::string unit;
  int64_t intervalMs = 1000;
  bool writable = false;
  std::optional<double> min;
  std::optional<double> max;
  double deadband = 0.0;
  int64_t heartbeatS = 60;
  // The first Modbus register it is served at; none: not served.
  std::optional<int> modbusRegister;
  Where addressAt;
  Where registerAt;
  Where writableAt;
};

struct LineConfig {
  std::string name;
  std::string port;
  LineSettings settings = melbax::kDefaultLine;
  uint32_t timeoutMs = 1000;
  int64_t slowPollMs = 10000;
  int writeQueue = 64;  // write requests waiting at most; more are refused
  std::vector<VariableConfig> variables;
  std::map<int, std::string> deviceNames;  // station -> Sparkplug device
};

// Whether a reload leaves a line's work as it was: everything that shapes
// it is the same; where in the file it stands does not count.
bool SameLine(const LineConfig& a, const LineConfig& b);

// A station's Sparkplug device: its name from the plant file, else
// "<line>-<station in two hexadecimal digits>".
std::string DeviceName(const LineConfig& line, int station);

// The web page, its API and /metrics; none without [http].
struct HttpConfig {
  std::string host;  // as given: an IPv4 or IPv6 address, or "localhost"
  int port = 0;
  // Writes from the page, through the same write desk as the broker's.
  bool writes = false;
  std::string tokenFile;
  std::string token;  // read from tokenFile; required off loopback
  // Host names requests may carry besides the listen address and the
  // loopback forms: the names a proxy or the operators use for it.
  std::vector<std::string> hosts;
  // Connections served at once.
  int connections = 256;
  bool operator==(const HttpConfig&) const = default;
};

// A network clients may come from: an address and the length of its
// prefix, IPv4 kept as IPv6 maps it (::ffff:a.b.c.d).
struct Subnet {
  std::array<uint8_t, 16> address{};
  int bits = 0;
  bool operator==(const Subnet&) const = default;
};

// The Modbus TCP door; none without [modbus].
struct ModbusConfig {
  std::string host = "127.0.0.1";
  int port = 502;
  // Modbus TCP has no authentication: off loopback, the networks allowed.
  std::vector<Subnet> allow;
  int unitId = 1;
  int maxConnections = 16;
  int idleS = 60;
  bool operator==(const ModbusConfig&) const = default;
};

// [store]: the journal of every published value, for delivery after the
// broker was away; none without [store].
struct StoreConfig {
  std::string path;  // the folder; empty: $STATE_DIRECTORY
  int64_t maxMb = 256;
  int64_t maxAgeH = 168;
  int64_t replayPerS = 200;
  bool operator==(const StoreConfig&) const = default;
};

// The service's own folder for what outlives a restart: the first of
// systemd's $STATE_DIRECTORY; empty without one.
std::string StateFolder();

// Where the edge node keeps bdSeq: bdseq_file, else bdseq-<edge node id>
// in the folder systemd names in $STATE_DIRECTORY; empty: memory only.
std::string BdSeqPath(const BrokerConfig& broker);

// A token shorter than this is refused: a guess must be out of reach.
inline constexpr size_t kMinTokenBytes = 16;

// Whether `host` names this machine only (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& host);

struct Plant {
  std::string file;
  std::string name;
  BrokerConfig broker;
  std::optional<HttpConfig> http;
  std::optional<ModbusConfig> modbus;
  std::optional<StoreConfig> store;
  std::vector<LineConfig> lines;
};

struct PlantResult {
  std::optional<Plant> plant;
  std::string error;  // "file:line:column: what is wrong"
};

// Reads and checks the file; declares nothing.
PlantResult ReadPlant(const std::string& path);
PlantResult ParsePlant(const std::string& text, const std::string& path);

// Declares every address through the driver's parser on an instance
// without a port; the first refusal comes back as an error.
std::string DeclareAddresses(const Plant& plant,
                             std::shared_ptr<const melbax::Driver> driver);

// What --check prints: the lines, ports and what is polled how often.
std::string DescribePlant(const Plant& plant);

}  // namespace gateway

// Reading the plant file: its tables, in full, before anything starts.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

#include "common/file_prefix.h"
#include "common/text.h"
#include "melbax/line.h"
#include "plant/declaration.h"
#include "plant/fields.h"
#include "plant/modbus_section.h"
#include "plant/plant.h"
#include "plant/store_section.h"
#include "plant/topic_names.h"

namespace gateway {

using namespace plant_file;

namespace {

// A plant file naming /dev/zero cannot take all memory.
constexpr size_t kMaxPlantBytes = 4 << 20;

// Reads [broker]. profile is read first because group_id, edge_node_id, primary_host_id and
// bdseq_file are refused unless it is "sparkplug". Each key is looked up by name, so the order of
// keys in the file does not matter.
BrokerConfig ReadBroker(const toml::table& table) {
  OnlyKeys(table, "[broker]",
           {"host", "port", "prefix", "qos", "keepalive_s", "username",
            "password_file", "ca_file", "cert_file", "key_file", "profile",
            "group_id", "edge_node_id", "primary_host_id", "bdseq_file"});
  BrokerConfig broker;
  if (const auto* n = table.get("profile")) {
    const std::string profile = String(*n, "profile");
    if (profile == "sparkplug") {
      broker.profile = Profile::kSparkplug;
    } else if (profile != "json") {
      Fail(*n, "'profile' must be \"json\" or \"sparkplug\"");
    }
  }
  // Each id must be a valid single topic level for the gateway. Ids left unset are filled with the
  // gateway name at the end of ReadTables.
  for (const auto& [key, field] :
       std::initializer_list<std::pair<const char*, std::string*>>{
           {"group_id", &broker.groupId},
           {"edge_node_id", &broker.edgeNodeId},
           {"primary_host_id", &broker.primaryHostId}}) {
    const toml::node* n = table.get(key);
    if (n == nullptr) continue;
    if (broker.profile != Profile::kSparkplug) {
      Fail(*n, std::string("'") + key + "' needs profile = \"sparkplug\"");
    }
    *field = Name(*n, TopicLevel::kGateway, key);
  }
  // Only checked for a name here: a folder that is not there yet must not
  // stop the gateway, which then counts in memory and says so.
  if (const auto* n = table.get("bdseq_file")) {
    if (broker.profile != Profile::kSparkplug) {
      Fail(*n, "'bdseq_file' needs profile = \"sparkplug\"");
    }
    broker.bdSeqFile = String(*n, "bdseq_file");
    // An empty value, or one ending in '/', names a folder rather than a file.
    if (broker.bdSeqFile.empty() || broker.bdSeqFile.back() == '/') {
      Fail(*n, "'bdseq_file' must name a file");
    }
  }
  const toml::node& host = Required(table, "host", "[broker]");
  broker.host = String(host, "host");
  if (broker.host.empty()) Fail(host, "'host' must not be empty");
  if (const auto* n = table.get("port")) {
    broker.port = static_cast<int>(Integer(*n, "port", 1, 65535));
  }
  if (const auto* n = table.get("prefix")) {
    broker.prefix = String(*n, "prefix");
    const std::string_view prefix = broker.prefix;
    size_t from = 0;
    while (true) {
      // The end of the text acts as a final slash, so "a/b" checks "a" and then "b". With "a//b"
      // or a trailing '/', an empty level goes to TopicNameError.
      const size_t slash = std::min(prefix.find('/', from), prefix.size());
      const std::string_view level = prefix.substr(from, slash - from);
      const std::string why = TopicNameError(level, TopicLevel::kPrefix);
      if (!why.empty()) {
        Fail(*n, "'prefix' level " + Quoted(level) + " " + why +
                     " (the prefix is topic levels separated by '/')");
      }
      if (slash == prefix.size()) break;
      from = slash + 1;
    }
  }
  if (const auto* n = table.get("qos")) {
    broker.qos = static_cast<int>(Integer(*n, "qos", 0, 2));
  }
  if (const auto* n = table.get("keepalive_s")) {
    broker.keepaliveS = static_cast<int>(Integer(*n, "keepalive_s", 5, 65535));
  }
  if (const auto* n = table.get("username")) {
    broker.username = String(*n, "username");
  }
  if (const auto* n = table.get("password_file")) {
    broker.passwordFile = String(*n, "password_file");
    // username is read just above, so this check holds whatever order the two keys have in the
    // file.
    if (broker.username.empty()) {
      Fail(*n, "'password_file' needs 'username'");
    }
    broker.password = ReadSecret(*n, "password_file", broker.passwordFile);
  }
  const std::pair<const char*, std::string*> files[] = {
      {"ca_file", &broker.caFile},
      {"cert_file", &broker.certFile},
      {"key_file", &broker.keyFile}};
  for (const auto& [key, target] : files) {
    if (const auto* n = table.get(key)) {
      *target = String(*n, key);
      // Asks for no bytes, only whether the path opens and is a regular file, so a wrong path is
      // reported with its position in the plant file.
      const FilePrefix file = ReadFilePrefix(*target, 0);
      if (!file.opened) Fail(*n, "cannot read " + *target);
      if (!file.regular) Fail(*n, *target + " is not a regular file");
    }
  }
  // Both or neither: a certificate without its key, or a key without its certificate, is refused
  // at the [broker] table itself.
  if (broker.certFile.empty() != broker.keyFile.empty()) {
    Fail(table, "'cert_file' and 'key_file' go together");
  }
  if (!broker.certFile.empty() && broker.caFile.empty()) {
    Fail(table, "a client certificate needs 'ca_file' (TLS)");
  }
  return broker;
}

// "host:port", the host of an IPv6 address in brackets.
HttpConfig ReadHttp(const toml::table& table) {
  // Reads [http]. 'listen' is required, and a token must be at least kMinTokenBytes long. A host
  // off loopback with no token is refused at 'listen', after every other key has been read.
  OnlyKeys(table, "[http]",
           {"listen", "writes", "token_file", "hosts", "connections"});
  HttpConfig http;
  const toml::node& listen = Required(table, "listen", "[http]");
  const Listen where = ReadListen(listen, "listen");
  http.host = where.host;
  http.port = where.port;
  if (const auto* n = table.get("writes")) http.writes = Boolean(*n, "writes");
  if (const auto* n = table.get("token_file")) {
    http.tokenFile = String(*n, "token_file");
    http.token = ReadSecret(*n, "token_file", http.tokenFile);
    if (http.token.size() < kMinTokenBytes) {
      Fail(*n, "the token in " + http.tokenFile + " must be at least " +
                   std::to_string(kMinTokenBytes) + " bytes long");
    }
  }
  if (const auto* n = table.get("hosts")) {
    if (!n->is_array()) Fail(*n, "'hosts' must be a list of host names");
    for (const toml::node& item : *n->as_array()) {
      const std::string name = String(item, "hosts");
      // A name or address as a Host header carries it, without the port.
      const bool ipv6 = name.size() > 2 && name.front() == '[' &&
                        name.back() == ']' &&
                        name.find_first_not_of("0123456789abcdefABCDEF:.", 1) ==
                            name.size() - 1;
      // Otherwise the entry must be 1 to 253 characters of letters, digits, '.' and '-'; 253 is
      // the longest a DNS name can be.
      if (!ipv6 &&
          (name.empty() || name.size() > 253 ||
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789.-") != std::string::npos)) {
        Fail(item,
             "a host in 'hosts' is a name or address without port "
             "(\"[::1]\" for IPv6), not " +
                 Quoted(name));
      }
      http.hosts.push_back(name);
    }
  }
  if (const auto* n = table.get("connections")) {
    http.connections = static_cast<int>(Integer(*n, "connections", 16, 4096));
  }
  if (!IsLoopback(http.host) && http.token.empty()) {
    Fail(listen, "listening on " + Quoted(http.host) +
                     ", not loopback, needs 'token_file' (or a TLS proxy "
                     "in front, listening on loopback)");
  }
  return http;
}

uint16_t Parity(const toml::node& node) {
  const std::optional<uint16_t> code =
      melbax::ParityFromName(String(node, "parity"));
  if (!code) Fail(node, "'parity' must be none, odd, even, mark or space");
  return *code;
}

uint16_t StopBits(const toml::node& node) {
  // Read as a Number rather than an Integer, so 1.5 can reach melbax::StopBitsFromCount.
  const std::optional<uint16_t> code =
      melbax::StopBitsFromCount(Number(node, "stop_bits"));
  if (!code) Fail(node, "'stop_bits' must be 1, 1.5 or 2");
  return *code;
}

// Reads one [[line.variable]]. The address is parsed before 'writable' and 'register' because the
// write check and the register count both depend on it.
VariableConfig ReadVariable(const toml::table& table, const std::string& line) {
  const std::string where = "a variable of line '" + line + "'";
  OnlyKeys(table, where,
           {"name", "address", "scale", "offset", "unit", "interval_ms",
            "writable", "min", "max", "deadband", "heartbeat_s", "register"});
  VariableConfig v;
  const toml::node& name = Required(table, "name", where);
  v.name = Name(name, TopicLevel::kVariable, "variable name");
  const toml::node& address = Required(table, "address", where);
  v.addressAt = At(address.source());
  melbax::AddressParse parsed =
      melbax::ParseAddress(String(address, "address"));
  if (!parsed.address) Fail(address, parsed.error);
  v.address = std::move(*parsed.address);
  if (v.address.text.empty()) Fail(address, "'address' must not be empty");
  if (v.address.type() == melbax::DataType::kBlock) {
    Fail(address,
         "declare F0 to F3 as variables of their own: they are read "
         "together in one exchange");
  }
  if (const auto* n = table.get("scale")) {
    v.scale = Number(*n, "scale");
    if (v.scale == 0.0) Fail(*n, "'scale' must not be 0");
  }
  if (const auto* n = table.get("offset")) v.offset = Number(*n, "offset");
  if (const auto* n = table.get("unit")) v.unit = String(*n, "unit");
  if (const auto* n = table.get("interval_ms")) {
    v.intervalMs = Integer(*n, "interval_ms", 10, 86400000);
  }
  if (const auto* n = table.get("writable")) {
    v.writable = Boolean(*n, "writable");
    v.writableAt = At(n->source());
    if (v.writable) {
      // WriteBarText turns the driver's bar on writing this address into a message; an empty
      // message means writing is allowed.
      const std::string why = WriteBarText(v, melbax::WriteBarOf(v.address));
      if (!why.empty()) Fail(*n, why);
    }
  }
  if (const auto* n = table.get("min")) v.min = Number(*n, "min");
  if (const auto* n = table.get("max")) v.max = Number(*n, "max");
  // Checked only when both bounds are given. Equal bounds pass, and the error points at 'max'.
  if (v.min && v.max && *v.min > *v.max) {
    Fail(*table.get("max"), "'max' must not be below 'min'");
  }
  if (const auto* n = table.get("deadband")) {
    v.deadband = Number(*n, "deadband");
    if (v.deadband < 0) Fail(*n, "'deadband' must not be negative");
  }
  if (const auto* n = table.get("heartbeat_s")) {
    v.heartbeatS = Integer(*n, "heartbeat_s", 1, 86400);
  }
  // Runs last because the register range depends on the address type read above.
  ReadRegister(table, v);
  return v;
}

// Reads one [[line]]: its serial settings, then its variables, then 'devices'. Device keys can
// only be checked once the variables' stations are known.
LineConfig ReadLine(const toml::table& table) {
  OnlyKeys(
      table, "[[line]]",
      {"name", "port", "baud", "byte_size", "parity", "stop_bits", "timeout_ms",
       "slow_poll_ms", "write_queue", "variable", "devices"});
  LineConfig line;
  const toml::node& name = Required(table, "name", "[[line]]");
  line.name = Name(name, TopicLevel::kLine, "line name");
  const toml::node& port = Required(table, "port", "[[line]]");
  line.port = String(port, "port");
  if (line.port.empty()) Fail(port, "'port' must not be empty");
  if (const auto* n = table.get("baud")) {
    line.settings.baudRate = static_cast<int16_t>(
        Integer(*n, "baud", melbax::kMinBaud, melbax::kMaxBaud));
  }
  if (const auto* n = table.get("byte_size")) {
    line.settings.byteSize = static_cast<uint16_t>(
        Integer(*n, "byte_size", melbax::kMinDataBits, melbax::kMaxDataBits));
  }
  if (const auto* n = table.get("parity")) line.settings.parity = Parity(*n);
  if (const auto* n = table.get("stop_bits")) {
    line.settings.stopBits = StopBits(*n);
  }
  if (const auto* n = table.get("timeout_ms")) {
    line.timeoutMs = static_cast<uint32_t>(Integer(*n, "timeout_ms", 1, 60000));
  }
  if (const auto* n = table.get("slow_poll_ms")) {
    line.slowPollMs = Integer(*n, "slow_poll_ms", 100, 3600000);
  }
  if (const auto* n = table.get("write_queue")) {
    line.writeQueue = static_cast<int>(Integer(*n, "write_queue", 1, 10000));
  }
  const toml::node* variables = table.get("variable");
  if (variables == nullptr) {
    Fail(table, "line '" + line.name + "' has no [[line.variable]]");
  }
  // A lone [line.variable] table is refused, so every item below is a table and as_table() can be
  // dereferenced.
  if (!variables->is_array_of_tables()) {
    Fail(*variables, "'variable' must be written as [[line.variable]]");
  }
  std::set<std::string> names;
  for (const toml::node& node : *variables->as_array()) {
    VariableConfig v = ReadVariable(*node.as_table(), line.name);
    // Names need to be unique only within a line; another line may use the same variable name.
    if (!names.insert(v.name).second) {
      Fail(*node.as_table()->get("name"), "duplicate variable name '" + v.name +
                                              "' in line '" + line.name + "'");
    }
    line.variables.push_back(std::move(v));
  }
  if (const auto* n = table.get("devices")) {
    for (auto&& [key, name] : Table(*n, "devices")) {
      const std::string station(key.str());
      // A key must be exactly two characters accepted by melbax::ParseStation; anything else
      // becomes -1. The key must also be the station of at least one variable of this line.
      const int number =
          station.size() == 2
              ? melbax::ParseStation(station).station.value_or(-1)
              : -1;
      const bool used = std::any_of(
          line.variables.begin(), line.variables.end(),
          [&](const VariableConfig& v) { return v.address.station == number; });
      if (!used) {
        // A key is not a node, so the error is built from the key's own source position instead of
        // going through Fail.
        throw PlantError{At(key.source()),
                         "'devices' key " + Quoted(station) +
                             " is not the station (two hexadecimal digits) "
                             "of a variable of line " +
                             Quoted(line.name)};
      }
      line.deviceNames[number] =
          Name(name, TopicLevel::kGateway, "device name");
    }
  }
  return line;
}

// Reads the tables in a fixed order, whatever their order in the file: [gateway], [broker],
// [http], [store], the lines, and [modbus] last, since its register checks need every variable.
// The Sparkplug ids fall back to the gateway name only at the very end.
Plant ReadTables(const toml::table& root) {
  OnlyKeys(root, "the plant file",
           {"gateway", "broker", "http", "modbus", "store", "line"});
  Plant plant;
  const toml::table& gw =
      Table(Required(root, "gateway", "the plant file"), "gateway");
  OnlyKeys(gw, "[gateway]", {"name"});
  const toml::node& name = Required(gw, "name", "[gateway]");
  plant.name = Name(name, TopicLevel::kGateway, "gateway name");
  plant.broker =
      ReadBroker(Table(Required(root, "broker", "the plant file"), "broker"));
  if (const auto* n = root.get("http"))
    plant.http = ReadHttp(Table(*n, "http"));
  if (const auto* n = root.get("store"))
    plant.store = ReadStore(Table(*n, "store"));
  const toml::node& lines = Required(root, "line", "the plant file");
  if (!lines.is_array_of_tables()) {
    Fail(lines, "'line' must be written as [[line]]");
  }
  std::set<std::string> names;
  std::map<std::string, std::string> devices;  // device path -> line
  // Sparkplug devices are named gateway-wide.
  std::map<std::string, std::string> deviceNames;  // name -> line
  for (const toml::node& node : *lines.as_array()) {
    LineConfig line = ReadLine(*node.as_table());
    if (!names.insert(line.name).second) {
      Fail(*node.as_table()->get("name"),
           "duplicate line name " + Quoted(line.name));
    }
    // Two lines whose ports melbax::PortDevice maps to the same device are refused; the message
    // names the line that took the device first.
    const std::string device = melbax::PortDevice(line.port);
    const auto [taken, added] = devices.emplace(device, line.name);
    if (!added) {
      Fail(*node.as_table()->get("port"),
           "port " + Quoted(line.port) + " is the device of line " +
               Quoted(taken->second) + " (" + device + ")");
    }
    std::set<int> stations;
    for (const VariableConfig& v : line.variables) {
      // A variable without a station counts as station -1, so it still gets a device name from
      // DeviceName.
      stations.insert(v.address.station.value_or(-1));
    }
    for (const int station : stations) {
      // Device names must be unique across the whole gateway, not only within a line. The error
      // points at 'devices' when the line has it, else at its name.
      const std::string deviceName = DeviceName(line, station);
      const auto [owner, fresh] = deviceNames.emplace(deviceName, line.name);
      if (!fresh) {
        const toml::node* at = node.as_table()->get("devices");
        Fail(at != nullptr ? *at : *node.as_table()->get("name"),
             "device name " + Quoted(deviceName) + " of line " +
                 Quoted(line.name) + " is taken by line " +
                 Quoted(owner->second));
      }
    }
    plant.lines.push_back(std::move(line));
  }
  plant.modbus = ReadModbus(root, plant);
  if (plant.broker.groupId.empty()) plant.broker.groupId = plant.name;
  if (plant.broker.edgeNodeId.empty()) plant.broker.edgeNodeId = plant.name;
  return plant;
}

// The parser finds bytes that are not UTF-8 too, but names the character
// before them.
void RequireUtf8(std::string_view text) {
  const size_t valid = ValidUtf8Prefix(text);
  if (valid == text.size()) return;
  Where at{1, 1};
  const std::string_view bom = "\xEF\xBB\xBF";
  for (size_t i = text.starts_with(bom) ? bom.size() : 0; i < valid; ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // not a continuation byte
      ++at.column;
    }
  }
  char byte[8];
  // The buffer holds "0x", two hex digits and the terminator.
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<uint8_t>(text[valid]));
  throw PlantError{at, std::string("not valid UTF-8 (byte ") + byte + ")"};
}

}  // namespace

// Both kinds of error end as one "file:line:column: what" message. result.plant is set only when
// the whole file was read and checked.
PlantResult ParsePlant(const std::string& text, const std::string& path) {
  PlantResult result;
  try {
    RequireUtf8(text);
    // UTF-8 is checked before parsing, so a bad byte is reported at its own position.
    const toml::table root = toml::parse(text, path);
    Plant plant = ReadTables(root);
    plant.file = path;
    result.plant = std::move(plant);
  } catch (const toml::parse_error& error) {
    result.error =
        Located(path, At(error.source()), std::string(error.description()));
  } catch (const PlantError& error) {
    result.error = Located(path, error.at, error.what);
  }
  return result;
}

PlantResult ReadPlant(const std::string& path) {
  // Binary mode hands over the bytes unchanged for the UTF-8 check.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {std::nullopt, Printable(path) + ": cannot read the plant file"};
  }
  // Reads at most one byte past the limit, and gcount gives the bytes actually read. A file of
  // exactly 4194304 bytes (4 MiB) is accepted; one byte more is refused.
  std::string text(kMaxPlantBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxPlantBytes) {
    return {std::nullopt, Printable(path) + ": the plant file is larger than " +
                              std::to_string(kMaxPlantBytes >> 20) + " MiB"};
  }
  return ParsePlant(text, path);
}

}  // namespace gateway

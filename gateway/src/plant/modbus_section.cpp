/*
 * Reads the Modbus TCP door's part of the plant file and supplies the address arithmetic it uses.
 * ReadRegister runs as each variable is read, recording its first register and where it stood.
 * ReadModbus runs after every line is read: it gathers those registers, refuses overlaps and
 * registers without a [modbus] table, then reads [modbus]. ParseSubnet keeps IPv4 in its
 * IPv6-mapped form, so InSubnet tests any client address against one 16-byte prefix.
 */
#include "plant/modbus_section.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plant/fields.h"

namespace gateway {

// A kInt32 spans two 16-bit registers and every other type fits one; the range and overlap checks
// below rest on this count.
int RegisterCount(melbax::DataType type) {
  return type == melbax::DataType::kInt32 ? 2 : 1;
}

// Compares whole bytes while 8 or more bits remain, then one masked byte. For bits 20: bytes 0 and
// 1 with 0xFF, byte 2 with 0xF0, then bits reaches -4 and the loop stops. With bits 0, every
// address matches.
bool InSubnet(const Subnet& subnet, const std::array<uint8_t, 16>& address) {
  int bits = subnet.bits;
  for (size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((address[i] & mask) != (subnet.address[i] & mask)) return false;
  }
  return true;
}

std::optional<Subnet> ParseSubnet(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  Subnet subnet;
  int most = 128;
  in_addr v4{};
  // IPv4 becomes ::ffff:a.b.c.d, with 0xFF in bytes 10 and 11 and the address in bytes 12 to 15,
  // and its prefix may be at most 32.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    subnet.address[10] = subnet.address[11] = 0xFF;
    std::memcpy(&subnet.address[12], &v4, 4);
    most = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), subnet.address.data()) != 1) {
    return std::nullopt;
  }
  // Without a '/', the whole address must match: 32 bits for IPv4, 128 for IPv6.
  int bits = most;
  if (slash != std::string::npos) {
    const std::string length = text.substr(slash + 1);
    // Only digits, and at most three of them, so std::stoi sees no sign and cannot overflow.
    if (length.empty() || length.size() > 3 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    bits = std::stoi(length);
    if (bits > most) return std::nullopt;
  }
  subnet.bits = bits + (most == 32 ? 96 : 0);
  return subnet;
}

namespace plant_file {

void ReadRegister(const toml::table& table, VariableConfig& v) {
  const toml::node* n = table.get("register");
  if (n == nullptr) return;
  const int count = RegisterCount(v.address.type());
  // The type must already be read. The bound keeps the last register at or below 65535, so a
  // kInt32 starts at 65534 at most. registerAt is kept so that ReadModbus can place its errors.
  v.modbusRegister =
      static_cast<int>(Integer(*n, "register", 0, 65536 - count));
  v.registerAt = At(n->source());
}

std::optional<ModbusConfig> ReadModbus(const toml::table& root,
                                       const Plant& plant) {
  struct Served {
    int first;
    int last;
    std::string name;  // line/variable
    Where at;
  };
  std::vector<Served> served;
  for (const LineConfig& line : plant.lines) {
    for (const VariableConfig& v : line.variables) {
      if (!v.modbusRegister) continue;
      served.push_back({*v.modbusRegister,
                        *v.modbusRegister + RegisterCount(v.address.type()) - 1,
                        line.name + "/" + v.name, v.registerAt});
    }
  }
  const toml::node* node = root.get("modbus");
  if (node == nullptr) {
    // The error points at the first register in file order.
    if (!served.empty()) {
      throw PlantError{served.front().at, "'register' needs a [modbus] table"};
    }
    return std::nullopt;
  }
  // Two variables on one register would answer a SCADA with the wrong one.
  std::stable_sort(
      served.begin(), served.end(),
      [](const Served& a, const Served& b) { return a.first < b.first; });
  for (size_t i = 1; i < served.size(); ++i) {
    const Served& before = served[i - 1];
    // Ranges are sorted by first register and are at most two long, so any clash shows between
    // neighbours. stable_sort keeps file order for equal starts, so the later variable is named,
    // e.g. "register 11 of a/y overlaps register 10 to 11 of a/x".
    if (served[i].first <= before.last) {
      throw PlantError{
          served[i].at,
          "register " + std::to_string(served[i].first) + " of " +
              served[i].name + " overlaps register " +
              std::to_string(before.first) +
              (before.last > before.first ? " to " + std::to_string(before.last)
                                          : "") +
              " of " + before.name};
    }
  }

  const toml::table& table = Table(*node, "modbus");
  OnlyKeys(table, "[modbus]",
           {"listen", "allow", "unit_id", "max_connections", "idle_s"});
  ModbusConfig modbus;
  if (const auto* n = table.get("listen")) {
    const Listen listen = ReadListen(*n, "listen");
    modbus.host = listen.host;
    modbus.port = listen.port;
  }
  if (const auto* n = table.get("allow")) {
    if (!n->is_array()) Fail(*n, "'allow' must be a list of networks");
    for (const toml::node& item : *n->as_array()) {
      const std::string text = String(item, "allow");
      const std::optional<Subnet> subnet = ParseSubnet(text);
      if (!subnet) {
        Fail(item,
             "a network in 'allow' is an address with an optional prefix "
             "length (\"192.168.10.0/24\", \"fd00::/8\"), not " +
                 Quoted(text));
      }
      modbus.allow.push_back(*subnet);
    }
  }
  if (const auto* n = table.get("unit_id")) {
    modbus.unitId = static_cast<int>(Integer(*n, "unit_id", 0, 255));
  }
  if (const auto* n = table.get("max_connections")) {
    modbus.maxConnections =
        static_cast<int>(Integer(*n, "max_connections", 1, 1024));
  }
  if (const auto* n = table.get("idle_s")) {
    modbus.idleS = static_cast<int>(Integer(*n, "idle_s", 1, 86400));
  }
  // Modbus TCP has no authentication: any client that reaches the port
  // may write.
  if (!IsLoopback(modbus.host) && modbus.allow.empty()) {
    // The default host is loopback, so reaching here means 'listen' was given and can be pointed
    // at.
    const toml::node* listen = table.get("listen");
    Fail(*listen, "listening on " + Quoted(modbus.host) +
                      ", not loopback, needs 'allow', the client networks "
                      "allowed (Modbus TCP has no authentication)");
  }
  return modbus;
}

}  // namespace plant_file
}  // namespace gateway

/*
 * Reads typed values out of parsed TOML for the plant file. Each reader checks one node and, on
 * any mismatch, throws PlantError with that node's line and column, so reading stops at the first
 * bad value. Located turns such a position and message into "path:line:column: message". Quoted
 * keeps quoted values in messages short.
 */
#include "plant/fields.h"

#include <cmath>
#include <string>

#include "common/file_prefix.h"
#include "common/text.h"

namespace gateway::plant_file {

// Positions point at where the node begins.
Where At(const toml::source_region& region) {
  return {region.begin.line, region.begin.column};
}

[[noreturn]] void Fail(const toml::node& node, std::string what) {
  throw PlantError{At(node.source()), std::move(what)};
}

// A secret naming /dev/zero cannot take all memory.
constexpr size_t kMaxSecretBytes = 65535;  // an MQTT password's limit

// Text past 80 characters is cut and marked: a 100-character text shows its first 80 characters,
// then "...".
std::string Quoted(std::string_view text) {
  constexpr size_t kShown = 80;
  // Appended, not concatenated: g++ 12 at -O3 sees a false overlap in
  // "'" + std::string(...).
  std::string quoted = "'";
  quoted.append(text.substr(0, kShown)).append("'");
  if (text.size() > kShown) quoted.append("...");
  return quoted;
}

void OnlyKeys(const toml::table& table, const std::string& where,
              const std::set<std::string>& allowed) {
  // The error points at the unknown key itself, not at its value.
  for (auto&& [key, node] : table) {
    const std::string name(key.str());
    if (!allowed.contains(name)) {
      throw PlantError{At(key.source()),
                       "unknown key " + Quoted(name) + " in " + where};
    }
  }
}

const toml::node& Required(const toml::table& table, const std::string& key,
                           const std::string& where) {
  const toml::node* node = table.get(key);
  // A missing key is reported at its table, the nearest node there is.
  if (node == nullptr) Fail(table, where + " needs '" + key + "'");
  return *node;
}

std::string String(const toml::node& node, const std::string& key) {
  if (!node.is_string()) Fail(node, "'" + key + "' must be a string");
  const std::string& text = node.as_string()->get();
  // Everything read here may end up in a topic, a payload or a log line.
  if (!IsPrintable(text)) {
    Fail(node, "'" + key + "' must not hold control characters");
  }
  return text;
}

std::string Name(const toml::node& node, TopicLevel level,
                 const std::string& what) {
  if (!node.is_string()) Fail(node, "'name' must be a string");
  const std::string& name = node.as_string()->get();
  // An empty answer from TopicNameError means the name suits that topic level.
  const std::string why = TopicNameError(name, level);
  if (!why.empty()) Fail(node, what + " " + Quoted(name) + " " + why);
  return name;
}

int64_t Integer(const toml::node& node, const std::string& key, int64_t min,
                int64_t max) {
  if (!node.is_integer()) Fail(node, "'" + key + "' must be an integer");
  const int64_t value = node.as_integer()->get();
  // Bounds are inclusive: min 1, max 65535 and value 0 give "must be from 1 to 65535, not 0".
  if (value < min || value > max) {
    Fail(node, "'" + key + "' must be from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", not " + std::to_string(value));
  }
  return value;
}

double Number(const toml::node& node, const std::string& key) {
  double value = 0;
  // Integers are accepted as numbers too. TOML's inf and nan are floats and fail the finiteness
  // check.
  if (node.is_integer()) {
    value = static_cast<double>(node.as_integer()->get());
  } else if (node.is_floating_point()) {
    value = node.as_floating_point()->get();
  } else {
    Fail(node, "'" + key + "' must be a number");
  }
  if (!std::isfinite(value)) Fail(node, "'" + key + "' must be finite");
  return value;
}

bool Boolean(const toml::node& node, const std::string& key) {
  if (!node.is_boolean()) Fail(node, "'" + key + "' must be true or false");
  return node.as_boolean()->get();
}

const toml::table& Table(const toml::node& node, const std::string& key) {
  if (!node.is_table()) Fail(node, "'" + key + "' must be a table");
  return *node.as_table();
}

Listen ReadListen(const toml::node& node, const std::string& key) {
  const std::string text = String(node, key);
  // The last colon splits host from port, so "[::1]:1883" gives "[::1]" and "1883". A colon at
  // position 0 means there is no host.
  const size_t colon = text.rfind(':');
  const std::string shape = "'" + key +
                            "' must be \"address:port\" (\"[::1]:port\" "
                            "for IPv6)";
  if (colon == std::string::npos || colon == 0) Fail(node, shape);
  std::string host = text.substr(0, colon);
  // Brackets are stripped, so "[::1]" becomes "::1", while "[]" is too short. An unbracketed host
  // that holds a colon is refused.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') Fail(node, shape);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    Fail(node, shape);
  }
  const std::string port = text.substr(colon + 1);
  // The limit of five digits is checked before stoi, so stoi can neither throw nor overflow.
  // "70000" passes that check and is then refused by the range.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    Fail(node, "the port of '" + key + "' must be from 1 to 65535, not " +
                   Quoted(port));
  }
  return {host, std::stoi(port)};
}

std::string ReadSecret(const toml::node& node, const std::string& key,
                       const std::string& path) {
  // Reading one byte past the limit lets an overlong first line be seen without reading the whole
  // file.
  const FilePrefix file = ReadFilePrefix(path, kMaxSecretBytes + 1);
  if (!file.opened) Fail(node, "cannot read " + key + " " + path);
  if (!file.regular) Fail(node, key + " " + path + " is not a regular file");
  if (!file.read) Fail(node, "cannot read " + key + " " + path);
  // Only the first line counts; with no newline, every byte read does.
  std::string secret = file.bytes.substr(0, file.bytes.find('\n'));
  // 65536 bytes without a newline end up here.
  if (secret.size() > kMaxSecretBytes) {
    Fail(node, "the first line of " + key + " " + path + " is longer than " +
                   std::to_string(kMaxSecretBytes) + " bytes");
  }
  // A CRLF ending leaves a trailing CR, which is dropped before the empty check, so a file holding
  // only a CRLF counts as empty.
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) Fail(node, key + " " + path + " is empty");
  return secret;
}

std::string Located(const std::string& path, const Where& at,
                    const std::string& what) {
  // The location and the message are joined first, then passed through Printable as one text.
  return Printable(path + ":" + std::to_string(at.line) + ":" +
                   std::to_string(at.column) + ": " + what);
}

}  // namespace gateway::plant_file

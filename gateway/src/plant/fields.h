// How the plant file's values are read: each key's type, bounds and
// message, so that every table of the file ([broker], [[line]], and any
// section added later) refuses the same way, naming line and column.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "plant/plant.h"
#include "plant/topic_names.h"

namespace gateway::plant_file {

// Thrown inside the reader only; ReadPlant turns it into a message.
struct PlantError {
  Where at;
  std::string what;
};

Where At(const toml::source_region& region);
[[noreturn]] void Fail(const toml::node& node, std::string what);

// A user's text inside a message, cut when long; Located escapes it.
std::string Quoted(std::string_view text);
// The keys a table may hold; anything else is a typo worth stopping for.
void OnlyKeys(const toml::table& table, const std::string& where,
              const std::set<std::string>& allowed);
const toml::node& Required(const toml::table& table, const std::string& key,
                           const std::string& where);
// Printable text only: it may end up in a topic, a payload or a log line.
std::string String(const toml::node& node, const std::string& key);
// A name that becomes one level of the topics.
std::string Name(const toml::node& node, TopicLevel level,
                 const std::string& what);
int64_t Integer(const toml::node& node, const std::string& key, int64_t min,
                int64_t max);
// Finite, integer or floating point.
double Number(const toml::node& node, const std::string& key);
bool Boolean(const toml::node& node, const std::string& key);
const toml::table& Table(const toml::node& node, const std::string& key);
// "address:port", the address of IPv6 in brackets ("[::1]:8080"): where a
// door listens.
struct Listen {
  std::string host;
  int port = 0;
};
Listen ReadListen(const toml::node& node, const std::string& key);
// The first line of a file that `key` names: a password or a token.
std::string ReadSecret(const toml::node& node, const std::string& key,
                       const std::string& path);

// "file:line:column: what", one line of valid UTF-8 whatever the file held.
std::string Located(const std::string& path, const Where& at,
                    const std::string& what);

}  // namespace gateway::plant_file

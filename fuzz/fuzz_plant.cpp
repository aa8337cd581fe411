// The gateway's plant file reader on any text, then what `--check` does
// with an accepted plant: declare every address with the driver and
// describe the plant. Answers are checked against rules written out again
// here, not taken from the reader.
//
// Input: the whole input is the text of the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "melbax/driver.h"
#include "plant/plant.h"

namespace kavi::fuzz {
namespace {

// The file name given to ParsePlant; accepted plants must carry it back and errors must begin with
// it.
constexpr std::string_view kPath = "plant.toml";

// One line of valid UTF-8 without control characters: the JSON encoder
// refuses anything that is not UTF-8, so it serves as the UTF-8 check.
bool Printable(const std::string& text) {
  // Bytes below 0x20 and 0x7F fail here, so a tab or newline makes the text unprintable; bytes
  // from 0x80 up are left to the encoder.
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  // Dumping throws a json exception when the string is not valid UTF-8, which is what makes this
  // the UTF-8 check.
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// "plant.toml:<line>:<column>: <what>", both numbers from 1.
bool Positioned(const std::string& error) {
  // Walks the error as a view, removing the path, then each number with its colon.
  std::string_view rest = error;
  if (!rest.starts_with(kPath) || !rest.substr(kPath.size()).starts_with(':')) {
    return false;
  }
  rest.remove_prefix(kPath.size() + 1);
  for (int field = 0; field < 2; ++field) {
    size_t digits = 0;
    uint64_t value = 0;
    // At most 10 digits, so value fits in uint64_t; an 11-digit number fails because the 11th
    // character is not a colon.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' &&
           digits < 10) {
      value = value * 10 + static_cast<uint64_t>(rest[digits] - '0');
      ++digits;
    }
    // Zero is refused since both numbers count from 1, and the size test keeps rest[digits] in
    // range.
    if (digits == 0 || value == 0 || digits == rest.size() ||
        rest[digits] != ':') {
      return false;
    }
    rest.remove_prefix(digits + 1);
  }
  // After the second colon there must be exactly one space and then text: "plant.toml:3:14: bad
  // key" passes, while "plant.toml:3:14:bad" and "plant.toml:0:2: x" fail.
  return rest.size() > 1 && rest[0] == ' ' && rest[1] != ' ';
}

// A topic level: 1 to 64 of [A-Za-z0-9._-], so no separator, wildcard,
// space or control character.
bool Level(const std::string& name) {
  // "line-1" passes; "a/b", "+" and an empty name fail.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Each rule goes through Check, which aborts on the first one broken so that libFuzzer keeps the
// input.
void CheckAccepted(const gateway::Plant& plant) {
  Check(plant.file == kPath, "the plant keeps its file name");
  Check(Level(plant.name), "the gateway name is a topic level");
  Check(!plant.lines.empty(), "a plant has lines");
  for (const std::string& text :
       {plant.broker.host, plant.broker.prefix, plant.broker.username}) {
    Check(Printable(text), "broker settings are printable UTF-8");
  }
  Check(!plant.broker.host.empty(), "a broker has a host");
  if (plant.http) {
    Check(plant.http->port >= 1 && plant.http->port <= 65535,
          "the web server's port is from 1 to 65535");
    Check(!plant.http->host.empty() && Printable(plant.http->host),
          "the web server's address is printable UTF-8");
    // A web server on a host that IsLoopback does not accept must have a non-empty token.
    Check(gateway::IsLoopback(plant.http->host) || !plant.http->token.empty(),
          "off loopback the web server has a token");
  }
  // Line names and ports must be unique across the whole plant, but variable names only within one
  // line, since names is rebuilt for each line.
  std::set<std::string> lineNames;
  std::set<std::string> ports;
  for (const gateway::LineConfig& line : plant.lines) {
    Check(Level(line.name) && line.name != "status",
          "a line name is a topic level that is not 'status'");
    Check(lineNames.insert(line.name).second, "line names differ");
    Check(!line.port.empty() && Printable(line.port),
          "a port is printable UTF-8");
    Check(ports.insert(line.port).second, "ports differ");
    Check(line.writeQueue >= 1 && line.writeQueue <= 10000,
          "write_queue is from 1 to 10000");
    Check(!line.variables.empty(), "a line has variables");
    std::set<std::string> names;
    for (const gateway::VariableConfig& v : line.variables) {
      Check(Level(v.name) && v.name != "status" && v.name != "set" &&
                v.name != "result",
            "a variable name is a topic level that is not reserved");
      Check(names.insert(v.name).second, "variable names differ in a line");
      Check(Printable(v.address.text) && Printable(v.unit),
            "address and unit are printable UTF-8");
      Check(!v.address.text.empty(), "an address is not empty");
      Check(v.address.type() != melbax::DataType::kBlock,
            "no variable is a block");
      Check(!v.writable || v.address.type() != melbax::DataType::kInt32,
            "no int32 variable is writable");
      // Bounds are optional and are compared only when both are set.
      Check(!v.min || !v.max || *v.min <= *v.max, "min is not above max");
      Check(v.scale != 0.0, "scale is not 0");
    }
  }
}

// Aborts through Violated if the driver at KAVIROS_DRIVER does not load, since no address could be
// declared without it.
std::shared_ptr<const melbax::Driver> LoadDriver() {
  std::string error;
  auto driver = melbax::Driver::Load(KAVIROS_DRIVER, error);
  if (!driver) Violated(("the driver does not load: " + error).c_str());
  return driver;
}

}  // namespace
}  // namespace kavi::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavi::fuzz;
  // Static, so the driver is loaded once per process and shared by every input.
  static const std::shared_ptr<const melbax::Driver> driver = LoadDriver();
  // The raw input, NUL bytes included, is the file text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const gateway::PlantResult read =
      gateway::ParsePlant(text, std::string(kPath));
  // Exactly one of the two: a plant with an empty error, or no plant with a message.
  Check(read.plant.has_value() == read.error.empty(),
        "a plant or an error, never both or neither");
  if (!read.plant) {
    Check(Positioned(read.error), "an error names file, line and column");
    Check(Printable(read.error), "an error is one printable line");
    return 0;
  }
  CheckAccepted(*read.plant);
  // An empty string means every address was declared; otherwise it is a positioned message like
  // the reader's errors.
  const std::string declared = gateway::DeclareAddresses(*read.plant, driver);
  if (!declared.empty()) {
    Check(Positioned(declared), "a refused address names line and column");
    Check(Printable(declared), "a refused address is one printable line");
  }
  (void)gateway::DescribePlant(*read.plant);  // for the sanitizers
  return 0;
}

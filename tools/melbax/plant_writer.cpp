#include "plant_writer.h"

#include <cstdio>
#include <filesystem>

#include "line_setting.h"
#include "melbax/address.h"

namespace melbax::tool {
namespace {

// A TOML basic string: the port name is the user's text.
std::string TomlString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

const char* ParityWord(uint16_t code) {
  static const char* const kWords[] = {"none", "odd", "even", "mark", "space"};
  return code < 5 ? kWords[code] : "even";
}

}  // namespace

std::string StartingPlant(const PlantStart& start) {
  const LineSettings& line = start.line;
  std::string text =
      "# A starting plant file written by melbax scan: the stations that\n"
      "# answered on this line, each with its cycle values F0 to F3. Check "
      "it with\n"
      "#   melbax-gateway --check FILE\n"
      "# then name the variables, add scale and unit, and add parameters "
      "(see\n"
      "# the examples at the end and docs/gateway.md).\n";
  for (const std::string& other : start.elsewhere) {
    text += "# Stations answered at another setting too: " + other + "\n";
  }
  text +=
      "\n[gateway]\n"
      "name = \"plant\"\n"
      "\n[broker]\n"
      "host = \"127.0.0.1\"        # the MQTT broker\n"
      "port = 1883\n"
      "prefix = \"kaviros\"\n"
      "\n[[line]]\n"
      "name = \"line1\"\n"
      "port = " +
      TomlString(start.port) + "\n" +
      "baud = " + std::to_string(line.baudRate) + "\n" +
      "byte_size = " + std::to_string(line.byteSize & 0xFF) + "\n" +
      "parity = \"" + ParityWord(line.parity & 0xFF) + "\"\n" +
      "stop_bits = " + kaviros::cli::StopBitsText(line.stopBits & 0xFF) + "\n" +
      "timeout_ms = 1000\n";
  for (const int station : start.stations) {
    const std::string st = StationText(station);
    for (int i = 0; i < 4; ++i) {
      const std::string index = "F" + std::to_string(i);
      text +=
          "\n[[line.variable]]\nname = \"st" + st + "-" + index +
          "\"\naddress = \"" + st + index + "\"" +
          (i == 0 ? "        # F0 to F3 of a station: one block read" : "") +
          "\ninterval_ms = 1000\n";
    }
  }
  const std::string st = StationText(start.stations.front());
  text +=
      "\n# Parameters: address SSPP (station, index) or SSPPBB (one bit), "
      "e.g.\n"
      "#\n"
      "# [[line.variable]]\n"
      "# name = \"st" +
      st +
      "-target\"\n"
      "# address = \"" +
      st +
      "00\"       # parameter 00\n"
      "# scale = 0.1\n"
      "# unit = \"degC\"\n"
      "# interval_ms = 5000\n"
      "# writable = true\n"
      "# min = 0.0\n"
      "# max = 300.0\n"
      "#\n"
      "# [[line.variable]]\n"
      "# name = \"st" +
      st +
      "-hours\"\n"
      "# address = \"" +
      st +
      "21:int32\" # a 32-bit parameter\n"
      "# interval_ms = 60000\n"
      "#\n"
      "# [[line.variable]]\n"
      "# name = \"st" +
      st +
      "-status\"\n"
      "# address = \"" +
      st +
      "F5\"       # the equipment status byte\n"
      "# interval_ms = 2000\n";
  return text;
}

std::string NewFileTrouble(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (!error && std::filesystem::exists(status)) {
    return "plant file " + path +
           " is there already: it is never replaced; give a new name";
  }
  return {};
}

bool WriteNewFile(const std::string& path, const std::string& text,
                  std::string& error) {
  error = NewFileTrouble(path);
  if (!error.empty()) return false;
  // "x": fails rather than open a file that appeared meanwhile.
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr) {
    error = "cannot create plant file " + path;
    return false;
  }
  const bool written =
      std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "could not write plant file " + path;
    return false;
  }
  return true;
}

}  // namespace melbax::tool

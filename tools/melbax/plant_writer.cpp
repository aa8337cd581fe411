/*
 * Builds the text of the starting plant file that scan writes for melbax-gateway, and creates that
 * file without ever replacing one. StartingPlant appends its pieces in order: an INCOMPLETE header
 * when the scan was cut, the fixed comments, one [[line]] table at the chosen setting, four
 * variables per station, and commented parameter examples. Text from the user goes through
 * TomlString, and line codes go through the word lookups. NewFileTrouble lets a caller refuse a
 * name before a long scan. WriteNewFile checks again and then creates the file exclusively, so a
 * name taken in between is still refused.
 */
#include "plant_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "melbax/address.h"
#include "melbax/line.h"

namespace melbax::tool {
namespace {

// A TOML basic string: the port name is the user's text.
std::string TomlString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A quote or backslash gets a backslash before it, so a port name containing either stays one
    // TOML string.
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

// A code the plant file has no word for is written as the default line's.
const char* ParityWord(uint16_t code) {
  const char* name = ParityName(code);
  // ParityName gives null for a code it has no name for, and the default line's parity is then
  // written in its place.
  return name != nullptr ? name : ParityName(kDefaultLine.parity);
}

const char* StopBitsWord(uint16_t code) {
  const char* text = StopBitsText(code);
  return text != nullptr ? text : StopBitsText(kDefaultLine.stopBits);
}

}  // namespace

// Pieces appended in order, never concatenated: g++ 12 at -O3 sees a false
// overlap in "..." + std::string(...).
std::string StartingPlant(const PlantStart& start) {
  const LineSettings& line = start.line;
  std::string text;
  const auto add = [&text](std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts) text.append(part);
  };
  // This part comes before everything else. When the cut station equals lastStation, the singular
  // wording is used: a cut at station S with range end S gives "station S was not asked there".
  if (start.cut) {
    const PlantCut& cut = *start.cut;
    const std::string from = StationText(cut.station);
    add({"# INCOMPLETE: the scan was stopped (Ctrl-C) at station ", from,
         " at ", cut.line, ":\n# "});
    if (cut.station == cut.lastStation) {
      add({"station ", from, " was not asked there"});
    } else {
      add({"stations ", from, " to ", StationText(cut.lastStation),
           " were not asked there"});
    }
    // Each later setting that never began is added to the same sentence on its own comment line.
    for (const std::string& line : cut.untried) {
      add({",\n# nor any at ", line});
    }
    add({".\n#\n"});
  }
  add(
      {"# A starting plant file written by melbax scan: the stations that\n"
       "# answered on this line, each with its cycle values F0 to F3. Check "
       "it with\n"
       "#   melbax-gateway --check FILE\n"
       "# then name the variables, add scale and unit, and add parameters "
       "(see\n"
       "# the examples at the end and docs/gateway.md).\n"});
  for (const std::string& other : start.elsewhere) {
    add({"# Stations answered at another setting too: ", other, "\n"});
  }
  // Only the low byte of byte size, parity and stop bits is written, baud is written as the plain
  // number, and timeout_ms is always 1000, whatever time-out the scan used.
  add(
      {"\n[gateway]\n"
       "name = \"plant\"\n"
       "\n[broker]\n"
       "host = \"127.0.0.1\"        # the MQTT broker\n"
       "port = 1883\n"
       "prefix = \"kaviros\"\n"
       "\n[[line]]\n"
       "name = \"line1\"\n"
       "port = ",
       TomlString(start.port), "\nbaud = ", std::to_string(line.baudRate),
       "\nbyte_size = ", std::to_string(line.byteSize & 0xFF), "\nparity = \"",
       ParityWord(line.parity & 0xFF), "\"\nstop_bits = ",
       StopBitsWord(line.stopBits & 0xFF), "\ntimeout_ms = 1000\n"});
  for (const int station : start.stations) {
    const std::string st = StationText(station);
    // Each station gets four variables, named st<station>-Fn with address <station>Fn. Only the F0
    // entry carries the note that the four are one block read.
    for (const char* index : {"F0", "F1", "F2", "F3"}) {
      add({"\n[[line.variable]]\nname = \"st", st, "-", index,
           "\"\naddress = \"", st, index, "\"",
           index[1] == '0' ? "        # F0 to F3 of a station: one block read"
                           : "",
           "\ninterval_ms = 1000\n"});
    }
  }
  // There must be at least one station: front() on an empty vector is undefined, and the examples
  // use the first station's text.
  const std::string st = StationText(start.stations.front());
  add(
      {"\n# Parameters: address SSPP (station, index) or SSPPBB (one bit), "
       "e.g.\n"
       "#\n"
       "# [[line.variable]]\n"
       "# name = \"st",
       st, "-target\"\n# address = \"", st,
       "00\"       # parameter 00\n"
       "# scale = 0.1\n"
       "# unit = \"degC\"\n"
       "# interval_ms = 5000\n"
       "# writable = true\n"
       "# min = 0.0\n"
       "# max = 300.0\n"
       "#\n"
       "# [[line.variable]]\n"
       "# name = \"st",
       st, "-hours\"\n# address = \"", st,
       "21:int32\" # a 32-bit parameter\n"
       "# interval_ms = 60000\n"
       "#\n"
       "# [[line.variable]]\n"
       "# name = \"st",
       st, "-status\"\n# address = \"", st,
       "F5\"       # the equipment status byte\n"
       "# interval_ms = 2000\n"});
  return text;
}

std::string NewFileTrouble(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  // symlink_status does not follow links, so even a dangling link blocks the name. If the lookup
  // itself fails, the result is empty and the exclusive create in WriteNewFile decides.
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
    // Created exclusively: a file that appeared meanwhile is not opened.
#ifdef _WIN32
  const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                       _S_IREAD | _S_IWRITE);
#else
  // O_EXCL makes the open refuse an existing name, even one created after the check above; the
  // 0666 mode is narrowed by the umask.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
  if (fd < 0) {
    error = "cannot create plant file " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool written = true;
  while (written && done < text.size()) {
    // The text is written in pieces of at most 1 MiB (1 << 20 bytes), so each count fits the
    // unsigned size _write takes; after a short write the loop continues from done.
    const size_t chunk = std::min<size_t>(text.size() - done, 1 << 20);
#ifdef _WIN32
    const int n = _write(fd, text.data() + done, static_cast<unsigned>(chunk));
#else
    const ssize_t n = write(fd, text.data() + done, chunk);
#endif
    // A write that returns 0 or -1 ends the loop. Counting 0 as a failure keeps the loop from
    // spinning forever.
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
#ifdef _WIN32
  // The descriptor is closed even after a failed write, and a failed close also makes the call
  // fail.
  const bool closed = _close(fd) == 0;
#else
  const bool closed = close(fd) == 0;
#endif
  if (!written || !closed) {
    error = "could not write plant file " + path;
    return false;
  }
  return true;
}

}  // namespace melbax::tool

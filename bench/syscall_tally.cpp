/*
 * Turns an strace log into one KindTally per begin marker and prints calls per exchange from those
 * tallies. TallySyscalls keeps a pointer, open, to the tally being filled. Every well-formed
 * marker closes it, and only a begin marker opens a new one, so calls count only between a begin
 * and the next marker. CallName and IoctlRequest reduce each counted line to a name.
 * PrintSyscallFigures divides each count by the exchange count that the begin marker carries.
 */
#include "syscall_tally.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string_view>

namespace kaviros::bench {
namespace {

constexpr std::string_view kMarker = "access(\"/kaviros-bench/";

// "read(3, ..." -> "read"; empty for what is not a call (signals, exit,
// a call resumed after an interruption).
std::string CallName(const std::string& line) {
  size_t end = 0;
  while (end < line.size() &&
         (std::islower(static_cast<unsigned char>(line[end])) != 0 ||
          std::isdigit(static_cast<unsigned char>(line[end])) != 0 ||
          line[end] == '_')) {
    ++end;
  }
  // Signal lines ("--- "), resumed calls ("<... ") and exit lines ("+++ ") give end == 0, and
  // uppercase text stops the scan before '(', so all of these are left out.
  if (end == 0 || end >= line.size() || line[end] != '(') return "";
  return line.substr(0, end);
}

// "ioctl(3, SNDCTL_TMR_START or TCSETS, {...}) = 0" -> "TCSETS": strace
// may name a request number several ways; the last name is the terminal's.
std::string IoctlRequest(const std::string& line) {
  size_t from = line.find(", ");
  if (from == std::string::npos) return "";
  from += 2;
  // When neither ',' nor ')' follows, to is npos and substr takes the rest of the line. "ioctl(3,
  // TCFLSH, TCIFLUSH)" yields "TCFLSH".
  const size_t to = line.find_first_of(",)", from);
  std::string request = line.substr(from, to - from);
  const size_t space = request.rfind(' ');
  return space == std::string::npos ? request : request.substr(space + 1);
}

}  // namespace

std::vector<KindTally> TallySyscalls(std::istream& log) {
  std::vector<KindTally> tallies;
  KindTally* open = nullptr;
  std::string line;
  while (std::getline(log, line)) {
    // rfind from position 0 only matches at the start, so this is a prefix test.
    if (line.rfind(kMarker, 0) == 0) {
      // <kind>/<edge>/<count>"...
      const std::string rest = line.substr(kMarker.size());
      const size_t slash = rest.find('/');
      const size_t slash2 = rest.find('/', slash + 1);
      // A malformed marker is skipped before open is reset, so the tally already open stays open.
      if (slash == std::string::npos || slash2 == std::string::npos) continue;
      const std::string edge = rest.substr(slash + 1, slash2 - slash - 1);
      // open is cleared before each push_back and then set to the new back element, so a
      // reallocation never leaves it pointing at a freed tally.
      open = nullptr;
      if (edge == "begin") {
        tallies.push_back({rest.substr(0, slash),
                           std::atoi(rest.c_str() + slash2 + 1),
                           0,
                           {}});
        open = &tallies.back();
      }
      continue;
    }
    if (open == nullptr) continue;
    std::string name = CallName(line);
    if (name.empty()) continue;
    if (name == "ioctl") name.append("_").append(IoctlRequest(line));
    ++open->total;
    bool seen = false;
    // A linear search keeps the names in the order they first appeared.
    for (auto& [call, count] : open->calls) {
      if (call == name) {
        ++count;
        seen = true;
        break;
      }
    }
    if (!seen) open->calls.emplace_back(name, 1);
  }
  return tallies;
}

void PrintSyscallFigures(const std::vector<KindTally>& tallies,
                         const std::string& prefix, bool detail,
                         std::ostream& out) {
  const auto per = [](int count, int exchanges) {
    char text[32];
    // Nine calls over two exchanges print "4.50". A count of zero exchanges prints 0.00 instead of
    // dividing.
    std::snprintf(text, sizeof text, "%.2f",
                  exchanges > 0 ? static_cast<double>(count) / exchanges : 0.0);
    return std::string(text);
  };
  for (const KindTally& tally : tallies) {
    const std::string name = prefix + "." + tally.kind;
    out << name << ": " << per(tally.total, tally.exchanges) << "\n";
    if (!detail) continue;
    for (const auto& [call, count] : tally.calls) {
      out << name << "." << call << ": " << per(count, tally.exchanges) << "\n";
    }
  }
}

}  // namespace kaviros::bench

// System calls per exchange from an strace log of one bench program: the
// program marks where the exchanges of a kind begin and end with
// access("/kaviros-bench/<kind>/<begin|end>/<count>") (see SyscallMarker),
// and every call of the traced thread between the two is counted.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

namespace kaviros::bench {

struct KindTally {
  std::string kind;
  int exchanges = 0;  // from the begin marker
  int total = 0;
  // Per call name in the order of first appearance; an ioctl is named by
  // its request, "ioctl_TCFLSH".
  std::vector<std::pair<std::string, int>> calls;
};

// The kinds in the order their begin markers appear.
std::vector<KindTally> TallySyscalls(std::istream& log);

// "prefix.kind: calls per exchange" and, with `detail`, one line per call
// name, "prefix.kind.name: ...".
void PrintSyscallFigures(const std::vector<KindTally>& tallies,
                         const std::string& prefix, bool detail,
                         std::ostream& out);

}  // namespace kaviros::bench

/*
 * Feeds hand-written strace logs through TallySyscalls and PrintSyscallFigures with the prefix
 * "syscalls" and compares the printed figures. The cases cover counting only between markers,
 * per-call detail in order of first appearance, naming ioctl requests, leaving out signals and
 * resumed calls, several kinds in one log, and a log without markers.
 */
#include "syscall_tally.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kaviros::bench {
namespace {

// Runs the whole path from log text to printed figures, with or without per-call lines.
std::string Figures(const std::string& log, bool detail) {
  std::istringstream in(log);
  std::ostringstream out;
  PrintSyscallFigures(TallySyscalls(in), "syscalls", detail, out);
  return out.str();
}

// Two exchanges of one kind as strace writes them, between its markers,
// with calls before and after that belong to no exchange.
const char* const kTwoReads =
    "openat(AT_FDCWD, \"/dev/pts/3\", O_RDWR) = 3\n"
    "access(\"/kaviros-bench/parameter16/begin/2\", F_OK) = -1 ENOENT (No "
    "such file or directory)\n"
    "ioctl(3, TCFLSH, TCIFLUSH)              = 0\n"
    "write(3, \"h\\6\\6h\\1\\211\\20\\1\\1\\0\\234\\26\", 12) = 12\n"
    "ppoll([{fd=3, events=POLLIN}], 1, {tv_sec=1, tv_nsec=0}, NULL, 8) = 1\n"
    "read(3, \"h\\10\\10h\"..., 14)        = 14\n"
    "ioctl(3, TCFLSH, TCIFLUSH)              = 0\n"
    "write(3, \"h\\6\\6h\\1\\211\\20\\1\\1\\0\\234\\26\", 12) = 12\n"
    "ppoll([{fd=3, events=POLLIN}], 1, {tv_sec=1, tv_nsec=0}, NULL, 8) = 1\n"
    "read(3, \"h\\10\\10h\", 4)        = 4\n"
    "read(3, \"\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\", 10) = 10\n"
    "access(\"/kaviros-bench/parameter16/end/2\", F_OK) = -1 ENOENT (No such "
    "file or directory)\n"
    "close(3)                                = 0\n"
    "+++ exited with 0 +++\n";

// Nine calls lie between the markers (two ioctl, two write, two ppoll, three read), and 9 / 2 is
// 4.50. The openat before and the close after belong to no exchange.
TEST(SyscallTally, CountsPerExchangeBetweenTheMarkersOnly) {
  EXPECT_EQ(Figures(kTwoReads, false), "syscalls.parameter16: 4.50\n");
}

TEST(SyscallTally, NamesEachCallInTheOrderItFirstCame) {
  // read appears three times over two exchanges, giving 1.50. Each of the other names appears
  // twice, giving 1.00.
  EXPECT_EQ(Figures(kTwoReads, true),
            "syscalls.parameter16: 4.50\n"
            "syscalls.parameter16.ioctl_TCFLSH: 1.00\n"
            "syscalls.parameter16.write: 1.00\n"
            "syscalls.parameter16.ppoll: 1.00\n"
            "syscalls.parameter16.read: 1.50\n");
}

TEST(SyscallTally, NamesAnIoctlByTheTerminalsNameForItsRequest) {
  // The last word of "SNDCTL_TMR_START or TCSETS" is taken, so the first ioctl counts as
  // ioctl_TCSETS.
  const std::string log =
      "access(\"/kaviros-bench/write16/begin/1\", F_OK) = -1 ENOENT\n"
      "ioctl(3, SNDCTL_TMR_START or TCSETS, {c_iflag=, c_oflag=}) = 0\n"
      "ioctl(3, TCGETS, {c_iflag=, c_oflag=}) = 0\n"
      "access(\"/kaviros-bench/write16/end/1\", F_OK) = -1 ENOENT\n";
  EXPECT_EQ(Figures(log, true),
            "syscalls.write16: 2.00\n"
            "syscalls.write16.ioctl_TCSETS: 1.00\n"
            "syscalls.write16.ioctl_TCGETS: 1.00\n");
}

TEST(SyscallTally, LeavesOutSignalsAndResumedCalls) {
  // The unfinished ppoll starts with a call name and counts once. The signal line and the resumed
  // line do not, so neither counts.
  const std::string log =
      "access(\"/kaviros-bench/status/begin/1\", F_OK) = -1 ENOENT\n"
      "ppoll([{fd=3, events=POLLIN}], 1, NULL, NULL, 8 <unfinished ...>\n"
      "--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED} ---\n"
      "<... ppoll resumed>) = 1\n"
      "access(\"/kaviros-bench/status/end/1\", F_OK) = -1 ENOENT\n";
  EXPECT_EQ(Figures(log, true),
            "syscalls.status: 1.00\nsyscalls.status.ppoll: 1.00\n");
}

TEST(SyscallTally, KeepsTheKindsInTheOrderTheyRan) {
  // The single read over four exchanges gives 0.25. The write between status's end marker and
  // block's begin marker is not counted, and block has two calls in one exchange.
  const std::string log =
      "access(\"/kaviros-bench/status/begin/4\", F_OK) = -1 ENOENT\n"
      "read(3, \"\", 1) = 1\n"
      "access(\"/kaviros-bench/status/end/4\", F_OK) = -1 ENOENT\n"
      "write(3, \"\", 1) = 1\n"
      "access(\"/kaviros-bench/block/begin/1\", F_OK) = -1 ENOENT\n"
      "write(3, \"\", 1) = 1\n"
      "read(3, \"\", 1) = 1\n"
      "access(\"/kaviros-bench/block/end/1\", F_OK) = -1 ENOENT\n";
  EXPECT_EQ(Figures(log, false),
            "syscalls.status: 0.25\nsyscalls.block: 2.00\n");
}

TEST(SyscallTally, FindsNoKindInALogWithoutMarkers) {
  // With no begin marker nothing is ever open, so the result is empty, which the runner reports as
  // no counts.
  std::istringstream in("read(3, \"\", 1) = 1\n+++ exited with 1 +++\n");
  EXPECT_TRUE(TallySyscalls(in).empty());
}

}  // namespace
}  // namespace kaviros::bench

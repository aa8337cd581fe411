// Runs one bench program under strace and prints its system calls per
// exchange of each kind it marked (see syscall_tally.h):
//
//   kaviros_bench_syscalls PREFIX --detail|--total PROGRAM [ARGS...]
//
// strace follows the main thread alone (no -f), which makes every call of
// the driver (or of libmodbus); the threads of the simulator and of the
// responders are not traced.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "child.h"
#include "syscall_tally.h"

int main(int argc, char** argv) {
  using namespace kaviros::bench;
  const std::string mode = argc > 2 ? argv[2] : "";
  if (argc < 4 || (mode != "--detail" && mode != "--total")) {
    std::fprintf(stderr,
                 "usage: %s PREFIX --detail|--total PROGRAM [ARGS...]\n",
                 argv[0]);
    return 2;
  }
  char folder[] = "/tmp/kaviros-syscalls-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string log = std::string(folder) + "/strace.txt";
  std::vector<std::string> command = {"strace", "-qq", "-o", log};
  command.insert(command.end(), argv + 3, argv + argc);
  Child strace;
  const int status = strace.Start(command, "", "-") ? strace.Wait() : 1;
  std::ifstream in(log);
  const std::vector<KindTally> tallies = TallySyscalls(in);
  std::filesystem::remove_all(folder);
  if (status != 0 || tallies.empty()) {
    std::fprintf(stderr, "%s: %s gave no counts (exit %d)\n", argv[0], argv[3],
                 status);
    return 1;
  }
  PrintSyscallFigures(tallies, argv[1], mode == "--detail", std::cout);
  return 0;
}

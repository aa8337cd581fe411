// r2600-sim as a program: started, talked to through its terminal, stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "process.h"
#include "pty_client.h"

namespace r2600sim {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::PtyClient;

// The read request several tests reuse; with --verbose the program's trace must echo these exact
// bytes after "rx".
const Bytes kRead10 = B("68 06 06 68 01 89 10 01 01 00 9C 16");

// The process id in the name keeps concurrent runs of the suite apart; two calls with the same
// name in one process give the same path.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "r2600sim-exe-" + std::to_string(getpid()) +
         "-" + name;
}

// lstat looks at the path itself, so a symbolic link counts as present even when its target is
// gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The program with its three standard streams on pipes.
class Program {
 public:
  // R2600SIM_BINARY names the executable to start; the arguments are passed as given.
  explicit Program(std::vector<std::string> args)
      : running_(R2600SIM_BINARY, std::move(args)) {}

  bool Started() const { return running_.started(); }

  // The first line of standard output.
  std::string FirstLine() {
    // Waits up to 20 s for a newline; if none comes, find gives npos, substr then returns
    // everything read so far and afterFirstLine_ stays 0.
    running_.ReadUntil(Stream::kOut, "\n", 20s);
    const std::string& out = running_.Text(Stream::kOut);
    const size_t end = out.find('\n');
    if (end != std::string::npos) afterFirstLine_ = end + 1;
    return out.substr(0, end);
  }

  void CloseStdin() { running_.CloseInput(); }

  void Signal(int signal) { running_.Signal(signal); }

  // Exit status; -1 when the program had to be killed after a long wait.
  int Wait() {
    // Out() and Err() read what this stores, so it has to come first.
    finished_ = running_.Finish(20s);
    return finished_.status;
  }

  // What it wrote, once it has ended: standard output after the first line
  // taken, standard error whole.
  std::string Out() const { return finished_.out.substr(afterFirstLine_); }
  std::string Err() const { return finished_.err; }

 private:
  using Stream = kaviros::e2e::RunningProgram::Stream;

  kaviros::e2e::RunningProgram running_;
  kaviros::e2e::Finished finished_;
  // Offset just past the first newline FirstLine consumed; it stays 0 when FirstLine was never
  // called or found no newline, and Out() then returns all of standard output.
  size_t afterFirstLine_ = 0;
};

TEST(SimExecutable, HelpForNewcomers) {
  Program p({"--help"});
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Out();
  EXPECT_NE(out.find("Usage: r2600-sim [OPTIONS]"), std::string::npos);
  EXPECT_NE(out.find("Examples:"), std::string::npos);
}

// Status 2 marks a rejected command line, unlike the 1 of a failed start in
// LinkOverAFileFailsWithOne; the message must quote the bad value and point to --help, and nothing
// may reach standard output.
TEST(SimExecutable, BadOptionExitsWithTwo) {
  Program p({"--stations", "FF"});
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(), 2);
  const std::string err = p.Err();
  EXPECT_NE(err.find("r2600-sim: station 'FF' cannot be played"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("--help"), std::string::npos);
  EXPECT_TRUE(p.Out().empty());
}

class SimStopSignal : public ::testing::TestWithParam<int> {};

// For each stop signal: the first output line is the terminal path, the link points at it, one
// read is answered with the preset value, and the signal then ends the program with status 0,
// removes the link and leaves the trace and a summary on standard error.
TEST_P(SimStopSignal, ServesThenStopsCleanly) {
  // The signal number in the name keeps the three instances off one another's link.
  const std::string link = TempPath("link" + std::to_string(GetParam()));
  Program p({"--link", link, "--freeze", "--set", "10=0x1234", "--verbose"});
  ASSERT_TRUE(p.Started());
  const std::string port = p.FirstLine();
  // rfind starting at 0 only matches at the beginning, so this checks that the path starts with
  // /dev/pts/.
  ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
  char target[256] = {};
  // readlink adds no terminating zero; the zeroed buffer and the size less one leave room for it.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(port, target);
  {
    // Scoped so the terminal is closed again before the signal is sent.
    PtyClient client(link);
    EXPECT_EQ(Hex(client.Transact(kRead10, 14)),
              "68 08 08 68 01 00 10 01 01 00 34 12 59 16");
  }
  p.Signal(GetParam());
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(Exists(link));
  const std::string err = p.Err();
  EXPECT_NE(err.find("rx 68 06 06 68 01 89 10 01 01 00 9C 16"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stopped; 1 requests, 1 replies"), std::string::npos)
      << err;
}

// The lambda gives each instance a readable name; any value other than SIGINT or SIGTERM is named
// HangUp.
INSTANTIATE_TEST_SUITE_P(Signals, SimStopSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Interrupt"
                                              : info.param == SIGTERM
                                                  ? "Terminate"
                                                  : "HangUp");
                         });

// The first line is awaited so the program is already serving when its input closes; then the
// closed input alone ends it with status 0.
TEST(SimExecutable, StopsWhenStdinEndsIfAsked) {
  Program p({"--exit-on-eof"});
  ASSERT_TRUE(p.Started());
  ASSERT_FALSE(p.FirstLine().empty());
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Err().find("standard input closed"), std::string::npos);
}

// Without --exit-on-eof the terminal still answers after input closes and only the signal ends the
// run; --quiet leaves standard error empty.
TEST(SimExecutable, KeepsServingWhenStdinEndsUnlessAsked) {
  Program p({"--quiet"});
  ASSERT_TRUE(p.Started());
  const std::string port = p.FirstLine();
  p.CloseStdin();
  PtyClient client(port);
  EXPECT_EQ(client.Transact(kRead10, 14).size(), 14u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(p.Err().empty()) << "quiet";
  EXPECT_TRUE(p.Out().empty()) << "nothing after the path";
}

// A regular file at the link path makes the program exit with 1 and leave the file as it was; the
// test removes it afterwards.
TEST(SimExecutable, LinkOverAFileFailsWithOne) {
  const std::string file = TempPath("file");
  std::ofstream(file) << "data";
  Program p({"--link", file});
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("is not a symbolic link"), std::string::npos);
  EXPECT_TRUE(Exists(file));
  unlink(file.c_str());
}

// The script's first step, silence, swallows the read, so it is only sent; the second step lets
// the next request's five-byte reply through, and the summary reports the script length, the seed
// and one silence.
TEST(SimExecutable, ScriptedFaultsAreCountedInTheSummary) {
  Program p({"--script", "silence,ok", "--seed", "3"});
  ASSERT_TRUE(p.Started());
  PtyClient client(p.FirstLine());
  ASSERT_TRUE(client.Send(kRead10));
  EXPECT_EQ(client.Transact(B("10 01 29 2A 16"), 5).size(), 5u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string err = p.Err();
  EXPECT_NE(err.find("a script of 2 steps (seed 3)"), std::string::npos) << err;
  EXPECT_NE(err.find("faults: silence 1"), std::string::npos) << err;
}

}  // namespace
}  // namespace r2600sim

// The tool's cases of the Linux rig alone: melbax against r2600-sim run as
// a program, as its users run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "driver_messages.h"
#include "rig.h"
#include "sim_process.h"

namespace kaviros::e2e {
namespace {

namespace msg = kavi::testing::msg;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

class E2eToolSimProgram : public ::testing::Test {
 protected:
  // The simulator with the process standing still (and these options).
  void StartSimulator(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--freeze");
    sim_ = std::make_unique<SimulatorProcess>(std::move(args));
    ASSERT_THAT(sim_->port(), StartsWith("/dev/"));
  }

  // melbax on the simulator's port with the driver of this build.
  Finished Melbax(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", sim_->port()});
    return RunTool(args);
  }

  std::unique_ptr<SimulatorProcess> sim_;
};

// The simulator's link is a name in the Linux file system; COM ports have
// no such alias.
TEST_F(E2eToolSimProgram, PortGivenAsTheSimulatorsLink) {
  const std::string link = ::testing::TempDir() + "kaviros-e2e-" +
                           std::to_string(getpid()) + "-line";
  {
    SimulatorProcess sim({"--freeze", "--set", "10=0x1234", "--link", link});
    ASSERT_THAT(sim.port(), StartsWith("/dev/"));
    const Finished run = RunTool({"--port", link, "read", "0110"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0110     uint16  4660 (0x1234)\n");
  }
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link outlived its simulator";
}

// Wine does not enforce a COM port's exclusive hold (tests/e2e/README.md).
TEST_F(E2eToolSimProgram, PortHeldByAnotherRun) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator({"--verbose"}));
  // A monitor holds the port for a while; a read in the meantime is kept
  // out with a clear message, and the monitor is not disturbed.
  Finished monitor;
  std::thread holder([&] {
    monitor = Melbax({"monitor", "0110", "--count", "50", "--interval", "100"});
  });
  const bool polling = sim_->WaitForError("rx 68 06 06 68 01 89 10");
  Finished read;
  if (polling) read = Melbax({"read", "0110"});
  holder.join();
  ASSERT_TRUE(polling) << "the monitor never polled";
  EXPECT_EQ(read.status, 2);
  EXPECT_THAT(read.err, HasSubstr("is held by another program"));
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(monitor.status, 0);
  EXPECT_THAT(Lines(monitor.out), SizeIs(51));
}

// The simulator program's own stop (Ctrl-C) and exit status, which only
// this rig runs.
TEST_F(E2eToolSimProgram, SimulatorGoneDuringMonitor) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator({"--verbose", "--set", "10=0x1234"}));
  Finished monitor;
  std::thread watcher([&] {
    monitor = Melbax({"--timeout", "300", "monitor", "0110", "--count", "20",
                      "--interval", "100"});
  });
  const bool polling = sim_->WaitForError("rx 68 06 06 68 01 89 10");
  const Finished stopped = sim_->Stop();
  watcher.join();
  ASSERT_TRUE(polling) << "the monitor never polled";
  EXPECT_EQ(stopped.status, 0);
  // The run goes on to its count, and ends severe, each failed poll on
  // record.
  EXPECT_EQ(monitor.status, 2);
  const std::vector<std::string> lines = Lines(monitor.out);
  ASSERT_THAT(lines, SizeIs(21));
  EXPECT_THAT(lines.back(), EndsWith(",,2"));
  EXPECT_THAT(monitor.err, HasSubstr(msg::kNoSend));
}

// The simulator program's summary, which only this rig runs.
TEST_F(E2eToolSimProgram, SimulatorSummaryCountsTheFaults) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator({"--script", "checksum"}));
  EXPECT_EQ(Melbax({"--timeout", "300", "read", "0110"}).status, 0);
  const Finished stopped = sim_->Stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr("faults: checksum 1"));
}

}  // namespace
}  // namespace kaviros::e2e

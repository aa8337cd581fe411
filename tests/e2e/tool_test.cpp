// melbax as its users run it: a process with the real driver, on the port
// of a simulated controller, judged by exit status and output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "sim_process.h"
#endif

#include "driver_messages.h"
#include "rig.h"

namespace kaviros::e2e {
namespace {

namespace msg = kavi::testing::msg;

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

class E2eTool : public ::testing::Test {
 protected:
  // A controller standing still, station 01 holding `values` (index,
  // value). Use with ASSERT_NO_FATAL_FAILURE.
  void StartSimulator(
      const SimSetup& setup = Frozen(),
      std::initializer_list<std::pair<uint8_t, uint32_t>> values = {}) {
    sim_ = StartSim(setup);
    ASSERT_NE(sim_, nullptr);
    for (const auto& [index, value] : values) {
      ASSERT_TRUE(sim_->SetValue(0x01, index, value)) << int{index};
    }
  }

  void TearDown() override {
    if (sim_) sim_->Stop();
  }

  SimRig& sim() { return *sim_; }

  // melbax on the simulator's port, as a user names it.
  Finished Melbax(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", sim_->UserPort()});
    return RunTool(args);
  }

  std::unique_ptr<SimRig> sim_;
};

SimSetup ReadOnly(std::vector<uint8_t> indexes) {
  SimSetup setup = Frozen();
  setup.readOnly = std::move(indexes);
  return setup;
}

TEST_F(E2eTool, ReadsOfEachKind) {
  ASSERT_NO_FATAL_FAILURE(
      StartSimulator(Frozen(), {{0x10, 0x1234}, {0x35, 0x85}, {0x21, 123456}}));
  const Finished run = Melbax(
      {"read", "0110", "0135:int16", "0121:int32", "013507", "01F0", "01F2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(Lines(run.out),
              ElementsAre("0110     uint16  4660 (0x1234)",
                          "0135     int16   -123 (0xFF85)",
                          "0121     int32   123456 (0x0001E240)",
                          "013507   bit     1", "01F0     int16   200 (0x00C8)",
                          "01F2     int16   0 (0x0000)"));
  EXPECT_EQ(run.err, "");
}

TEST_F(E2eTool, WriteThenReadBackInALaterRun) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  const Finished write = Melbax({"write", "0100", "900"});
  EXPECT_EQ(write.status, 0);
  EXPECT_EQ(write.out, "0100     uint16  written 900 (0x0384)\n");
  EXPECT_EQ(write.err, "");
  EXPECT_EQ(sim().Value(0x01, 0x00), 900u);

  const Finished bit = Melbax({"write", "013501", "1"});
  EXPECT_EQ(bit.status, 0);
  EXPECT_EQ(bit.out, "013501   bit     written 1\n");

  // The port was released by the runs before.
  const Finished read = Melbax({"read", "0100", "0135"});
  EXPECT_EQ(read.status, 0);
  EXPECT_THAT(Lines(read.out), ElementsAre("0100     uint16  900 (0x0384)",
                                           "0135     uint16  7 (0x0007)"));
}

TEST_F(E2eTool, WriteRefusedByTheController) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator(ReadOnly({0x10})));
  const Finished run = Melbax({"write", "0110", "5"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "0110     uint16  not written: result 1, value 5 (0x0005)\n");
  EXPECT_THAT(run.err, HasSubstr(std::string(msg::kWriteNotAble) + "\n"));
}

TEST_F(E2eTool, BlockAndStatus) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator(Frozen(), {{0x16, 0}}));
  const Finished block = Melbax({"block", "01F0"});
  EXPECT_EQ(block.status, 0);
  EXPECT_EQ(block.out, "01F0     block   F0=200 F1=200 F2=0 F3=0\n");

  // Control switched off (PI 16 = 0) shows as status bit 04.
  const Finished status = Melbax({"status", "01"});
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.out, StartsWith("station 01  status 0x04"));
}

TEST_F(E2eTool, ResetIsSent) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  const Finished run = Melbax({"--trace", "reset", "01"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "station 01  reset sent\n");
  EXPECT_THAT(run.err, HasSubstr("> 10 01 09 0A 16"));
  ASSERT_TRUE(sim().WaitForTelegrams(1));
  EXPECT_EQ(sim().Resets(0x01), 1u);
}

TEST_F(E2eTool, MonitorIntoAPipeWritesOneCsvLinePerPoll) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator(Frozen(), {{0x10, 0x1234}}));
  const Finished run = Melbax(
      {"monitor", "0110", "01F0:block", "--count", "3", "--interval", "50"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_EQ(
      lines[0],
      "time,0110,0110 result,01F0 F0,01F0 F1,01F0 F2,01F0 F3,01F0 result");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], EndsWith(",4660,0,200,200,0,0,0")) << lines[i];
  }
}

TEST_F(E2eTool, TraceShowsBothDirections) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator(Frozen(), {{0x10, 0x1234}}));
  const Finished run = Melbax({"--trace", "read", "0110"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err,
              AllOf(HasSubstr(" > 68 06 06 68 01 89 10 01 01 00 9C 16\n"),
                    HasSubstr(" < 68 08 08 68 01 00 10 01 01 00 34 12 59 16")));
}

TEST_F(E2eTool, RetriedReadShowsTheDriversMessages) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator(Frozen(), {{0x10, 0x1234}}));
  sim().Script("silence,checksum");
  const Finished run = Melbax({"--timeout", "300", "read", "0110"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0110     uint16  4660 (0x1234)\n");
  EXPECT_THAT(
      Lines(run.err),
      ElementsAre(msg::kLongWrongLength, std::string(msg::kReadRetry) + "1",
                  msg::kLongChecking, std::string(msg::kReadRetry) + "2"));
}

TEST_F(E2eTool, SilentStationIsASevereFailure) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  const Finished run = Melbax({"--timeout", "300", "read", "0210"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "0210     uint16  failed: result 2\n");
  EXPECT_THAT(
      run.err,
      AllOf(HasSubstr(std::string(msg::kReadRetry) + "5\n"),
            HasSubstr("KAVIR> SingleRead() error while reading PI=10")));
}

TEST_F(E2eTool, WrongAddressGetsTheDriversMessage) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  const Finished run = Melbax({"read", "01G0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err,
              HasSubstr("KAVIR> ParseAddress() found illegal character in "
                        "address string"));
  EXPECT_EQ(run.out, "");
}

// --json read back: one object per variable, a failed one with the
// driver's messages.
TEST_F(E2eTool, JsonForScripts) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator(Frozen(), {{0x10, 0x1234}}));
  const Finished run = Melbax(
      {"--json", "--timeout", "300", "read", "0110", "01F0:block", "0210"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_THAT(lines, SizeIs(3));
  const auto read = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(read["address"], "0110");
  EXPECT_EQ(read["value"], 0x1234);
  EXPECT_EQ(read["result"], 0);
  const auto block = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(block["value"], nlohmann::json({200, 200, 0, 0}));
  const auto failed = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(failed["result"], 2);
  EXPECT_TRUE(failed["value"].is_null());
  const auto messages = failed["messages"].get<std::vector<std::string>>();
  EXPECT_THAT(messages,
              ::testing::Contains(std::string(msg::kReadRetry) + "5"));
}

// Stations 01 and 02; 01 answers only at its fourth attempt, and later
// not at all. A scan finds it while the driver's five attempts reach it.
struct FlakyCase {
  const char* name;
  const char* script;  // the faults of the replies, 01's first
  std::vector<std::string> out;
  int status;
};

class E2eToolScan : public E2eTool,
                    public ::testing::WithParamInterface<FlakyCase> {};

TEST_P(E2eToolScan, StationThatAnswersOnlySometimes) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator(Frozen({0x01, 0x02})));
  sim().Script(GetParam().script);
  const Finished run = Melbax({"--timeout", std::to_string(kShortTimeoutMs),
                               "scan", "--stations", "00-02"});
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(Lines(run.out), GetParam().out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(sim().ScriptLeft(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, E2eToolScan,
    ::testing::Values(
        FlakyCase{"EveryTime",
                  "ok",
                  {"9600 8E1  station 01  status 0x00: no bits set",
                   "9600 8E1  station 02  status 0x00: no bits set",
                   "2 stations answered at 9600 8E1: 01, 02"},
                  0},
        FlakyCase{"AtTheFourthAttempt",
                  "silence*3",
                  {"9600 8E1  station 01  status 0x00: no bits set",
                   "9600 8E1  station 02  status 0x00: no bits set",
                   "2 stations answered at 9600 8E1: 01, 02"},
                  0},
        FlakyCase{"TooRarely",
                  "silence*5",
                  {"9600 8E1  station 02  status 0x00: no bits set",
                   "1 station answered at 9600 8E1: 02"},
                  0},
        FlakyCase{"Garbled",
                  "checksum*5",
                  {"9600 8E1  station 01  garbled reply: result 2 "
                   "(bad-reply)",
                   "9600 8E1  station 02  status 0x00: no bits set",
                   "1 station answered at 9600 8E1: 02 (garbled replies "
                   "from 01)"},
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// Station 01 answers later than the reply time-out: it is found on the
// retry, by its reply to the first attempt. Its reply to the second comes
// during station 02's turn, held back 150 ms more so that it lands in the
// middle of an attempt, where the driver reads it, not at an attempt's
// edge, where the next purge may take it.
TEST_F(E2eTool, ScanCountsALateReplyForItsStation) {
  SimSetup setup = Frozen({0x01});
  setup.turnaroundMs = 3 * kShortTimeoutMs / 2;
  ASSERT_NO_FATAL_FAILURE(StartSimulator(setup));
  sim().Script("ok,delay:" + std::to_string(kShortTimeoutMs / 2));
  const Finished run = Melbax({"--timeout", std::to_string(kShortTimeoutMs),
                               "scan", "--stations", "01-02"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_THAT(lines, SizeIs(2)) << run.out;
  EXPECT_EQ(lines[0], "9600 8E1  station 01  status 0x00: no bits set");
  const std::string summary =
      "1 station answered at 9600 8E1: 01 (late replies from 01: try "
      "--timeout ";
  ASSERT_THAT(lines[1], AllOf(StartsWith(summary), EndsWith(")")));
  // The reply came at least twice the time-out after its request, which
  // is where the suggestion starts, with half as much again.
  const int suggested = std::stoi(lines[1].substr(summary.size()));
  EXPECT_GE(suggested, 3 * static_cast<int>(kShortTimeoutMs));
  EXPECT_EQ(sim().ScriptLeft(), 0u);
}

TEST_F(E2eTool, ScanFindsNoneOnASilentRange) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  const Finished run = Melbax({"--json", "scan", "--stations", "08-09"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_THAT(lines, SizeIs(1));
  const auto summary = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(summary["summary"], "none at 9600 8E1");
  EXPECT_EQ(summary["settings"][0]["tried"], 2);
}

TEST_F(E2eTool, PortThatDoesNotExist) {
  const MissingPort port = NoSuchPort();
  const Finished run = RunTool({"--port", port.name, "read", "0110"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr(port.complaint));
  EXPECT_EQ(run.out, "");
}

TEST_F(E2eTool, BadArgumentsAreRefusedBeforeAnyPort) {
  const MissingPort port = NoSuchPort();
  const Finished run = RunTool({"--port", port.name, "write", "0110"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
  EXPECT_THAT(run.err, Not(HasSubstr(port.complaint)));
}

TEST_F(E2eTool, MissingDriverIsNamed) {
  const Finished run = RunTool({"--driver", NoSuchDriver(), "info"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("cannot load the driver"));
}

#ifndef _WIN32
// Linux only: melbax against the r2600-sim program, as its users run it.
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

  // A scan of `args` on the simulator's port, stopped by SIGINT once it
  // has found station 01; `found` says whether it had.
  Finished ScanUntilCtrlC(std::vector<std::string> args, bool& found) {
    args.insert(args.begin(), {"--port", sim_->port(), "scan"});
    RunningProgram scan(MELBAX_PROGRAM, args,
                        {std::string("KAVIROS_DRIVER=") + KAVIROS_E2E_DRIVER});
    found = scan.started() &&
            scan.ReadUntil(RunningProgram::Stream::kOut, "station 01",
                           std::chrono::seconds(60));
    scan.Signal(SIGINT);
    return scan.Finish(std::chrono::seconds(60));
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

// The settings a pseudo-terminal keeps (rate, stop bits) tell a
// simulator's --line apart; a COM port under Wine is another rig.
TEST_F(E2eToolSimProgram, ScanFindsTheStationsAtTheirSetting) {
  ASSERT_NO_FATAL_FAILURE(
      StartSimulator({"--stations", "03,06", "--line", "4800:8E1"}));
  const Finished run = Melbax({"--timeout", "100", "scan", "--stations",
                               "00-07", "--settings", "9600:8E1,4800:8E1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(Lines(run.out),
              ElementsAre("4800 8E1  station 03  status 0x00: no bits set",
                          "4800 8E1  station 06  status 0x00: no bits set",
                          "none at 9600 8E1; 2 stations answered at 4800 "
                          "8E1: 03, 06"));
  EXPECT_EQ(run.err, "");
}

// Ctrl-C is a signal to a process; the Windows console's is another path.
TEST_F(E2eToolSimProgram, CtrlCStopsTheScanWithWhatItFound) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator({"--stations", "01"}));
  bool found = false;
  const Finished run =
      ScanUntilCtrlC({"--settings", "9600:8E1,4800:8E1"}, found);
  ASSERT_TRUE(found) << run.out << run.err;
  EXPECT_EQ(run.status, 130);
  EXPECT_THAT(
      Lines(run.out).back(),
      AllOf(StartsWith("stopped: 1 station answered at 9600 8E1: 01 ("),
            EndsWith(" of 251 stations tried); not tried at 4800 8E1")));
}

// What was found is kept, in a file that says first that it is not the
// whole line and where the scan stopped, and that the gateway still takes.
TEST_F(E2eToolSimProgram, CtrlCMarksThePlantFileCutShort) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator({"--stations", "01"}));
  const std::string plant = ::testing::TempDir() + "kaviros-e2e-" +
                            std::to_string(getpid()) + "-cut.toml";
  unlink(plant.c_str());
  bool found = false;
  const Finished run = ScanUntilCtrlC(
      {"--settings", "9600:8E1,4800:8E1", "--plant", plant}, found);
  ASSERT_TRUE(found) << run.out << run.err;
  EXPECT_EQ(run.status, 130);
  std::string text;
  {
    std::ifstream in(plant);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Stopped after the station in progress, somewhere after 01.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "^# INCOMPLETE: the scan was stopped \\(Ctrl-C\\) "
                        "at station [0-9A-F][0-9A-F] at 9600 8E1:\n"
                        "# stations [0-9A-F][0-9A-F] to FA were not asked "
                        "there,\n# nor any at 4800 8E1\\.\n"));
  EXPECT_THAT(text, Not(HasSubstr("at station 00 ")));
  EXPECT_THAT(text, Not(HasSubstr("at station 01 ")));
  EXPECT_THAT(text, HasSubstr("address = \"01F0\""));
  const Finished check =
      RunProgram(MELBAX_GATEWAY_PROGRAM, {"--check", plant},
                 {std::string("KAVIROS_DRIVER=") + KAVIROS_E2E_DRIVER});
  EXPECT_EQ(check.status, 0) << check.err;
  unlink(plant.c_str());
}

// A controller slower than the scan's reply time-out, as r2600-sim
// --turnaround plays it: each is found on a retry, and its late replies in
// the next station's turn make that station no garbled one.
TEST_F(E2eToolSimProgram, SlowControllersLeaveNoGarbledStations) {
  ASSERT_NO_FATAL_FAILURE(
      StartSimulator({"--stations", "01,03", "--turnaround", "40"}));
  const Finished run = Melbax({"scan", "--stations", "00-04"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_THAT(lines, SizeIs(3)) << run.out;
  EXPECT_EQ(lines[0], "9600 8E1  station 01  status 0x00: no bits set");
  EXPECT_EQ(lines[1], "9600 8E1  station 03  status 0x00: no bits set");
  EXPECT_THAT(lines[2], StartsWith("2 stations answered at 9600 8E1: 01, 03"));
  EXPECT_THAT(lines[2], Not(HasSubstr("garbled")));
  EXPECT_EQ(run.err, "");
}

// melbax-gateway is a Linux program.
TEST_F(E2eToolSimProgram, PlantFileOfAScanPassesTheGatewaysCheck) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator({"--stations", "01,02"}));
  const std::string plant = ::testing::TempDir() + "kaviros-e2e-" +
                            std::to_string(getpid()) + "-plant.toml";
  unlink(plant.c_str());
  const Finished run =
      Melbax({"scan", "--stations", "00-03", "--plant", plant});
  EXPECT_EQ(run.status, 0) << run.err;
  const Finished check =
      RunProgram(MELBAX_GATEWAY_PROGRAM, {"--check", plant},
                 {std::string("KAVIROS_DRIVER=") + KAVIROS_E2E_DRIVER});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr(plant + ": ok"));
  // A second scan leaves the file as it is.
  const auto content = [&plant] {
    std::ifstream in(plant);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string written = content();
  const Finished again = Melbax({"scan", "--stations", "01", "--plant", plant});
  EXPECT_EQ(again.status, 2);
  EXPECT_THAT(again.err, HasSubstr("it is never replaced"));
  EXPECT_EQ(content(), written);
  unlink(plant.c_str());
}

#endif  // _WIN32

}  // namespace
}  // namespace kaviros::e2e

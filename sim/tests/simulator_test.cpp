/*
 * Runs Simulator objects inside the test process and talks to them through PtyClient on their
 * pseudo-terminals, as a driver would. The fixture starts a frozen simulator and opens its port;
 * tests then preset values through controller(), script faults through faults() and read the
 * outcome from the transport and controller counters. The simulator answers asynchronously, so
 * helpers such as WaitForTelegrams, WaitForQuiet and WaitUntil come before any counter is checked.
 * Separate tests cover the symbolic link made at Start, several simulators at once, destruction
 * with a reply pending and the reply hook.
 */
#include "r2600sim/simulator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bytes.h"
#include "pty_client.h"

namespace r2600sim {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::PtyClient;

// The read the trace names "read st=01 PI=10"; its reply is 14 bytes.
const Bytes kRead10 = B("68 06 06 68 01 89 10 01 01 00 9C 16");
// A request whose 15-byte reply carries the values of parameters F0 to F3, as
// ValuesTheHostGetsAreTheTrueValues checks.
const Bytes kCycle = B("10 01 89 8A 16");

// The counter makes every call return a new path, even for the same name, so no two tests in one
// process share a link path.
std::string TempPath(const std::string& name) {
  static std::atomic<int> counter{0};
  return ::testing::TempDir() + "r2600sim-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + name;
}

// lstat, so a link whose target is gone still counts.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Little-endian: the low byte at `at`, the high one after it, so bytes 34 12 give 0x1234.
uint32_t Word(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8);
}

// Frozen values stay where they were set, so expected replies can be written byte for byte.
SimulatorOptions FrozenOptions() {
  SimulatorOptions options;
  options.controller.frozen = true;
  return options;
}

class SimulatorTest : public ::testing::Test {
 protected:
  // May be called again from a test body: assigning sim_ destroys the simulator SetUp made, and
  // client_ then opens the new port. The port exists only once Start has succeeded, so the client
  // is made afterwards.
  void StartWith(SimulatorOptions options) {
    sim_ = std::make_unique<Simulator>(std::move(options));
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    client_ = std::make_unique<PtyClient>(sim_->Port());
    ASSERT_TRUE(client_->IsOpen());
  }
  void SetUp() override { StartWith(FrozenOptions()); }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<PtyClient> client_;
};

TEST_F(SimulatorTest, AnswersOnThePseudoTerminal) {
  EXPECT_EQ(sim_->Port().rfind("/dev/pts/", 0), 0u) << sim_->Port();
  sim_->controller().SetValue(0x01, 0x10, 0x1234);
  EXPECT_EQ(Hex(client_->Transact(kRead10, 14)),
            "68 08 08 68 01 00 10 01 01 00 34 12 59 16");
  EXPECT_TRUE(sim_->Running());
}

TEST_F(SimulatorTest, EveryKindOfExchange) {
  // SetCycle fills the four values the cycle reply carries; -100 lands in a one-byte field as 9C.
  sim_->controller().SetCycle(0x01, {0x1234, 0x5678, -100, 0x4321});
  EXPECT_EQ(Hex(client_->Transact(kCycle, 15)),
            "68 09 09 68 01 00 34 12 78 56 9C 21 43 15 16");
  // 466.0 degC is above the high alarm.
  EXPECT_EQ(Hex(client_->Transact(B("10 01 29 2A 16"), 5)), "10 01 01 02 16");
  // A write of 7F to parameter 35 is acknowledged with the short reply and then read back.
  EXPECT_EQ(Hex(client_->Transact(B("68 04 04 68 01 69 35 7F 1E 16"), 5)),
            "10 01 00 01 16");
  EXPECT_EQ(sim_->controller().Value(0x01, 0x35), 0x7Fu);
  EXPECT_EQ(Hex(client_->Transact(B("68 03 03 68 01 89 35 BF 16"), 10)),
            "68 04 04 68 01 00 35 7F B5 16");
  // Reset: nothing comes back; the next reply is the next request's.
  ASSERT_TRUE(client_->Send(B("10 01 09 0A 16")));
  EXPECT_EQ(Hex(client_->Transact(B("10 01 29 2A 16"), 5)), "10 01 01 02 16");
  // Resets are counted per station.
  EXPECT_EQ(sim_->controller().Resets(0x01), 1u);
}

TEST_F(SimulatorTest, RequestSplitAcrossWrites) {
  ASSERT_TRUE(client_->Send(Bytes(kRead10.begin(), kRead10.begin() + 5)));
  // Waiting until five bytes are in makes the halves arrive as separate reads; a frame count of
  // one shows they were joined again.
  ASSERT_TRUE(sim_->WaitUntil(
      [](const TransportCounters& c) { return c.bytes_in >= 5; }));
  ASSERT_TRUE(client_->Send(Bytes(kRead10.begin() + 5, kRead10.end())));
  EXPECT_EQ(client_->Receive(14).size(), 14u);
  EXPECT_EQ(sim_->Counters().scanner.frames, 1u);
}

TEST_F(SimulatorTest, NoiseBeforeARequest) {
  Bytes stream = B("00 FF 68 68 10");
  stream.insert(stream.end(), kRead10.begin(), kRead10.end());
  EXPECT_EQ(client_->Transact(stream, 14).size(), 14u);
  // The leading bytes may be counted as noise or as a damaged frame; either is accepted.
  EXPECT_GT(sim_->Counters().scanner.noise + sim_->Counters().scanner.damaged,
            0u);
}

TEST_F(SimulatorTest, SilenceSendsNothing) {
  // A script of one step: only the first reply is silenced.
  sim_->faults().SetScript({{FaultKind::kSilence, {}}});
  ASSERT_TRUE(client_->Send(kRead10));
  // The silenced request must have been handled before the next one goes out.
  ASSERT_TRUE(sim_->WaitForTelegrams(1, 10s));
  // Had anything been sent, it would come before this reply.
  EXPECT_EQ(Hex(client_->Transact(B("10 01 29 2A 16"), 5)), "10 01 00 01 16");
  EXPECT_EQ(sim_->faults().Count(FaultKind::kSilence), 1u);
}

// The client sets the line as the driver would; the simulator answers
// only at its own setting.
struct LineCase {
  speed_t speed;
  bool twoStopBits;
  // True only when both rate and stop bits match the simulator's 4800 baud with one stop bit.
  bool answered;
};

class AnswerOnlyAtTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(AnswerOnlyAtTest, SilentAtAnotherRateOrStopBits) {
  SimulatorOptions options = FrozenOptions();
  options.answer_only_at = PtyLine{4800, false};
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  PtyClient client(sim.Port());
  ASSERT_TRUE(client.SetLine(GetParam().speed, GetParam().twoStopBits));
  ASSERT_TRUE(client.Send(B("10 01 29 2A 16")));
  // Waits until the request is dealt with, answered or not, so a zero below does not just mean a
  // reply still on its way.
  ASSERT_TRUE(sim.WaitForQuiet(1));
  EXPECT_EQ(sim.controller().Counters().replies, GetParam().answered ? 1u : 0u);
  // Every reply is on the line once the simulator is quiet.
  EXPECT_EQ(sim.Counters().bytes_out, GetParam().answered ? 5u : 0u);
  if (GetParam().answered) {
    EXPECT_EQ(client.Receive(5).size(), 5u);
  }
}

// One matching setting, then one mismatch in rate and one in stop bits.
INSTANTIATE_TEST_SUITE_P(Settings, AnswerOnlyAtTest,
                         ::testing::Values(LineCase{B4800, false, true},
                                           LineCase{B9600, false, false},
                                           LineCase{B4800, true, false}));

TEST_F(SimulatorTest, FaultyReplyOnTheLine) {
  // Two steps, one per request: garbage 2 puts two bytes before the first reply, making 2 + 5 = 7,
  // and station 07 rewrites the station in the second reply.
  sim_->faults().SetScript(
      {{FaultKind::kGarbage, 2}, {FaultKind::kStation, 0x07}});
  const Bytes noisy = client_->Transact(B("10 01 29 2A 16"), 7);
  ASSERT_EQ(noisy.size(), 7u);
  // The two added bytes are skipped; the rest must be the plain reply.
  EXPECT_EQ(Hex(std::span(noisy).subspan(2)), "10 01 00 01 16");
  EXPECT_EQ(Hex(client_->Transact(B("10 01 29 2A 16"), 5)), "10 07 00 07 16");
  EXPECT_EQ(sim_->faults().Total(), 2u);
}

TEST_F(SimulatorTest, LateReplyStillComes) {
  // The 30 ms delay holds the reply back but still sends it.
  sim_->faults().SetScript({{FaultKind::kDelay, 30}});
  EXPECT_EQ(client_->Transact(kRead10, 14).size(), 14u);
  EXPECT_EQ(sim_->faults().Count(FaultKind::kDelay), 1u);
}

TEST_F(SimulatorTest, RepliesKeepTheOrderOfRequests) {
  // Only the first reply is delayed; the 19 bytes are 14 from the read plus 5 from the second
  // request, and the read's reply must still come first.
  sim_->faults().SetScript({{FaultKind::kDelay, 50}});
  ASSERT_TRUE(client_->Send(kRead10));
  ASSERT_TRUE(client_->Send(B("10 01 29 2A 16")));
  const Bytes both = client_->Receive(19);
  ASSERT_EQ(both.size(), 19u);
  EXPECT_EQ(both[0], 0x68);
  EXPECT_EQ(Hex(std::span(both).subspan(14)), "10 01 00 01 16");
}

TEST_F(SimulatorTest, ValuesTheHostGetsAreTheTrueValues) {
  // Not frozen, so values move between requests; each of five rounds compares a reply with the
  // model right after it.
  SimulatorOptions running;  // not frozen
  StartWith(running);
  for (int i = 0; i < 5; ++i) {
    const Bytes reply = client_->Transact(kCycle, 15);
    ASSERT_EQ(reply.size(), 15u);
    // The model moves only when a request comes, so right after the reply
    // it still holds the values it sent.
    EXPECT_EQ(Word(reply, 6), sim_->controller().Value(0x01, 0xF0));
    EXPECT_EQ(Word(reply, 8), sim_->controller().Value(0x01, 0xF1));
    EXPECT_EQ(uint32_t{reply[10]}, sim_->controller().Value(0x01, 0xF2));
    EXPECT_EQ(Word(reply, 11), sim_->controller().Value(0x01, 0xF3));
  }
}

TEST_F(SimulatorTest, PacedRepliesAreIntact) {
  SimulatorOptions paced = FrozenOptions();
  // At 9600 baud each reply is paced; ten reads must still arrive whole.
  paced.baud = 9600;
  paced.turnaround = 1ms;
  StartWith(paced);
  sim_->controller().SetValue(0x01, 0x10, 0x1234);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Hex(client_->Transact(kRead10, 14)),
              "68 08 08 68 01 00 10 01 01 00 34 12 59 16");
  }
  // Counted just after the write that the client may already have read.
  ASSERT_TRUE(sim_->WaitForQuiet(10));
  // Ten replies of 14 bytes give 140.
  EXPECT_EQ(sim_->Counters().bytes_out, 140u);
}

TEST_F(SimulatorTest, ClientThatNeverReadsDoesNotStallTheSimulator) {
  constexpr int kRequests = 10000;  // 150 kB of replies, more than a pty holds
  // 10000 requests with 15-byte replies make 150000 bytes, sent while nothing is read.
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(client_->Send(kCycle));
  ASSERT_TRUE(sim_->WaitForQuiet(kRequests));
  const TransportCounters c = sim_->Counters();
  // Each reply byte is either written or counted as lost: 15 × 10000 in all.
  EXPECT_EQ(c.bytes_out + c.bytes_lost, 15u * kRequests);
  EXPECT_GT(c.bytes_lost, 0u);
  // Flushing what piled up lets the next exchange read its own reply first.
  client_->Discard();
  EXPECT_EQ(Hex(client_->Transact(B("10 01 29 2A 16"), 5)), "10 01 00 01 16");
}

TEST_F(SimulatorTest, ThePortCanBeClosedAndOpenedAgain) {
  EXPECT_EQ(client_->Transact(kCycle, 15).size(), 15u);
  // Closing the only client must not stop the simulator; the same path opens again.
  client_.reset();
  client_ = std::make_unique<PtyClient>(sim_->Port());
  ASSERT_TRUE(client_->IsOpen());
  EXPECT_EQ(client_->Transact(kCycle, 15).size(), 15u);
  EXPECT_TRUE(sim_->Running());
}

TEST_F(SimulatorTest, StopsWithAReplyStillPending) {
  // A one-minute delay keeps the reply pending while Stop runs; afterwards the simulator reports
  // not running and an empty port.
  sim_->faults().SetScript({{FaultKind::kDelay, 60000}});
  ASSERT_TRUE(client_->Send(kRead10));
  ASSERT_TRUE(sim_->WaitForTelegrams(1, 10s));
  sim_->Stop();
  EXPECT_FALSE(sim_->Running());
  EXPECT_TRUE(sim_->Port().empty());
}

TEST_F(SimulatorTest, StartsAgainOnANewTerminal) {
  sim_->Stop();
  std::string error;
  ASSERT_TRUE(sim_->Start(&error)) << error;
  PtyClient again(sim_->Port());
  EXPECT_EQ(again.Transact(kCycle, 15).size(), 15u);
  // A second Start on a running simulator fails with a message containing "already".
  EXPECT_FALSE(sim_->Start(&error));
  EXPECT_NE(error.find("already"), std::string::npos);
}

TEST_F(SimulatorTest, TracesRequestsAndReplies) {
  std::vector<std::string> lines;
  // The trace callback is called by the simulator, not the test body, so the vector is guarded and
  // the lock is held while reading it.
  std::mutex mutex;
  SimulatorOptions traced = FrozenOptions();
  traced.trace = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  StartWith(traced);
  sim_->faults().SetScript({{FaultKind::kChecksum, {}}});
  ASSERT_EQ(client_->Transact(kRead10, 14).size(), 14u);
  std::lock_guard lock(mutex);
  // One line per direction: the request with what the simulator made of it, then the reply naming
  // the checksum fault.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find("rx 68 06 06 68 01 89 10 01 01 00 9C 16  read st=01 PI=10"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("tx 68 08 08 68"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("fault checksum"), std::string::npos) << lines[1];
}

// The link points at the terminal path and is gone after Stop.
TEST(SimulatorLink, MadeAtStartAndRemovedAtStop) {
  SimulatorOptions options = FrozenOptions();
  options.link = TempPath("link");
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  char target[256] = {};
  ASSERT_GT(readlink(options.link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(sim.Port(), target);
  PtyClient client(options.link);
  EXPECT_EQ(client.Transact(kCycle, 15).size(), 15u);
  sim.Stop();
  EXPECT_FALSE(Exists(options.link));
}

TEST(SimulatorLink, ReplacesAStaleLink) {
  SimulatorOptions options = FrozenOptions();
  options.link = TempPath("stale");
  // A dangling link, which Exists still sees, is replaced rather than refused.
  ASSERT_EQ(symlink("/dev/pts/nothing", options.link.c_str()), 0);
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  char target[256] = {};
  ASSERT_GT(readlink(options.link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(sim.Port(), target);
  sim.Stop();
  EXPECT_FALSE(Exists(options.link));
}

// A regular file at the link path makes Start fail with a message naming the path, and the file
// keeps its content.
TEST(SimulatorLink, NeverReplacesAFile) {
  SimulatorOptions options = FrozenOptions();
  options.link = TempPath("file");
  std::ofstream(options.link) << "keep me";
  Simulator sim(options);
  std::string error;
  EXPECT_FALSE(sim.Start(&error));
  EXPECT_NE(error.find(options.link), std::string::npos) << error;
  EXPECT_TRUE(sim.Port().empty());
  EXPECT_FALSE(sim.Running());
  std::ifstream kept(options.link);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  unlink(options.link.c_str());
}

// Once the path no longer holds the link Start made, Stop leaves it alone; here it points
// elsewhere and stays.
TEST(SimulatorLink, LeftAloneWhenSomeoneElseTookThePath) {
  SimulatorOptions options = FrozenOptions();
  options.link = TempPath("taken");
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(unlink(options.link.c_str()), 0);
  ASSERT_EQ(symlink("/somewhere/else", options.link.c_str()), 0);
  sim.Stop();
  EXPECT_TRUE(Exists(options.link));
  unlink(options.link.c_str());
}

// Two simulators get different terminals and each keeps its own controller values.
TEST(Simulators, SideBySideWithoutMixingUp) {
  SimulatorOptions a = FrozenOptions();
  a.controller.stations = {0x01};
  SimulatorOptions b = FrozenOptions();
  b.controller.stations = {0x02};
  Simulator first(a);
  Simulator second(b);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  EXPECT_NE(first.Port(), second.Port());
  first.controller().SetValue(0x01, 0x10, 0x1111);
  second.controller().SetValue(0x02, 0x10, 0x2222);
  PtyClient one(first.Port());
  PtyClient two(second.Port());
  EXPECT_EQ(Hex(one.Transact(kRead10, 14)),
            "68 08 08 68 01 00 10 01 01 00 11 11 35 16");
  EXPECT_EQ(Hex(two.Transact(B("68 06 06 68 02 89 10 01 01 00 9D 16"), 14)),
            "68 08 08 68 02 00 10 01 01 00 22 22 58 16");
  // Station 01 is not played on the second terminal.
  ASSERT_TRUE(two.Send(kRead10));
  // Both requests on the second terminal count as telegrams; the one for a station it does not
  // play is tallied as other_station.
  ASSERT_TRUE(second.WaitForTelegrams(2, 10s));
  EXPECT_EQ(second.controller().Counters().other_station, 1u);
}

TEST(Simulators, DestroyedWhileRunning) {
  SimulatorOptions options = FrozenOptions();
  options.link = TempPath("destroyed");
  std::string port;
  std::unique_ptr<PtyClient> client;
  {
    // Leaving this scope destroys the simulator with a one-minute reply still pending.
    Simulator sim(options);
    ASSERT_TRUE(sim.Start());
    port = sim.Port();
    ASSERT_TRUE(Exists(port));
    client = std::make_unique<PtyClient>(port);
    // The reply is still waiting when the simulator goes.
    sim.faults().SetScript({{FaultKind::kDelay, 60000}});
    ASSERT_TRUE(client->Send(kRead10));
    ASSERT_TRUE(sim.WaitForTelegrams(1));
  }
  // Afterwards the terminal and the link are gone, the open client reads nothing, and the port
  // cannot be opened again.
  EXPECT_FALSE(Exists(port));
  EXPECT_FALSE(Exists(options.link));
  EXPECT_TRUE(client->Receive(1).empty());
  EXPECT_FALSE(PtyClient(port).IsOpen());
}

// What the hook does to the reply to kRead10 with 0x1234 in parameter 10.
struct HookCase {
  const char* name;
  // What the hook returns: a fault kind, the bytes to send, a delay and a text.
  Injected injected;
  const char* received;  // hex
};

// Names the case in gtest output.
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class ReplyHookTest : public SimulatorTest,
                      public ::testing::WithParamInterface<HookCase> {};

TEST_P(ReplyHookTest, ShapesWhatGoesOnTheLine) {
  const HookCase& c = GetParam();
  sim_->controller().SetValue(0x01, 0x10, 0x1234);
  Bytes seen_request;
  Bytes seen_reply;
  // The hook gets the raw request and the reply the controller built; what it returns decides what
  // goes on the line.
  sim_->SetReplyHook(
      [&](std::span<const uint8_t> request, const Outcome& outcome) {
        seen_request.assign(request.begin(), request.end());
        seen_reply = outcome.reply;
        return c.injected;
      });
  ASSERT_TRUE(client_->Send(kRead10));
  ASSERT_TRUE(sim_->WaitForQuiet(1));
  // Clearing the hook before the next request leaves that reply untouched.
  sim_->SetReplyHook({});
  EXPECT_EQ(seen_request, kRead10);
  EXPECT_EQ(Hex(seen_reply), "68 08 08 68 01 00 10 01 01 00 34 12 59 16");
  // Reading size + 5 bytes takes the hook's bytes and the next five-byte reply together; for
  // Dropped the size is 0, so no joining space.
  const size_t size = B(c.received).size();
  // Nothing more than the hook's bytes, then the next reply untouched.
  EXPECT_EQ(Hex(client_->Transact(B("10 01 29 2A 16"), size + 5)),
            std::string(c.received) + (size > 0 ? " " : "") + "10 01 00 01 16");
  // The hooked reply is counted once by the injector, whatever the hook returned.
  EXPECT_EQ(sim_->faults().Replies(), 1u);
}

// Each case gives the bytes as the hook would hand them over; the delayed one arrives intact after
// 20 ms and the dropped one sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyHookTest,
    ::testing::Values(
        HookCase{"Unchanged",
                 {FaultKind::kNone,
                  B("68 08 08 68 01 00 10 01 01 00 34 12 59 16"), 0ms, ""},
                 "68 08 08 68 01 00 10 01 01 00 34 12 59 16"},
        HookCase{"Replaced",
                 {FaultKind::kNone, B("10 01 00 01 16"), 0ms, ""},
                 "10 01 00 01 16"},
        HookCase{
            "Corrupted",
            {FaultKind::kFlip, B("68 08 08 68 01 00 10 01 01 00 35 12 59 16"),
             0ms, "byte 10"},
            "68 08 08 68 01 00 10 01 01 00 35 12 59 16"},
        HookCase{"Truncated",
                 {FaultKind::kTruncate, B("68 08 08 68 01"), 0ms, "9 bytes"},
                 "68 08 08 68 01"},
        HookCase{
            "Delayed",
            {FaultKind::kDelay, B("68 08 08 68 01 00 10 01 01 00 34 12 59 16"),
             20ms, "20 ms"},
            "68 08 08 68 01 00 10 01 01 00 34 12 59 16"},
        HookCase{"Dropped", {FaultKind::kSilence, {}, 0ms, ""}, ""}),
    [](const ::testing::TestParamInfo<HookCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(SimulatorTest, WithoutAHookTheInjectorDecidesAgain) {
  // A hook that silences everything, set and then cleared at once.
  sim_->SetReplyHook([](std::span<const uint8_t>, const Outcome&) {
    return Injected{FaultKind::kSilence, {}, 0ms, ""};
  });
  sim_->SetReplyHook({});
  // With the hook gone, the script's station fault applies to the next reply.
  sim_->faults().SetScript({{FaultKind::kStation, 0x07}});
  EXPECT_EQ(Hex(client_->Transact(B("10 01 29 2A 16"), 5)), "10 07 00 07 16");
}

TEST_F(SimulatorTest, AWaitEndsWhenTheSimulatorStops) {
  // The other thread stops the simulator once the first request has been handled.
  std::thread stopper([&] {
    ASSERT_TRUE(client_->Send(kCycle));
    ASSERT_TRUE(sim_->WaitForTelegrams(1));
    sim_->Stop();
  });
  // Never reached: only the stop ends the wait.
  EXPECT_FALSE(sim_->WaitForTelegrams(2));
  stopper.join();
}

// A request in two pieces with a pause longer than the frame gap between.
class SplitRequestTest : public ::testing::TestWithParam<bool> {};

// A 1 ms frame gap against a 20 ms pause: a frozen controller still counts the halves as one frame
// and answers, a running one counts the request as stale and sends nothing.
TEST_P(SplitRequestTest, AnsweredWhileFrozenDroppedWhileRunning) {
  const bool frozen = GetParam();
  SimulatorOptions options;
  options.controller.frozen = frozen;
  options.frame_gap = 1ms;
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  PtyClient client(sim.Port());
  ASSERT_TRUE(client.Send(Bytes(kRead10.begin(), kRead10.begin() + 5)));
  ASSERT_TRUE(sim.WaitUntil(
      [](const TransportCounters& c) { return c.bytes_in >= 5; }));
  // The pause itself is what is tested.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.Send(Bytes(kRead10.begin() + 5, kRead10.end())));
  // Waits for either outcome, so the counters below are settled in both modes.
  ASSERT_TRUE(sim.WaitUntil([](const TransportCounters& c) {
    return c.bytes_in >= 12 && c.scanner.frames + c.scanner.stale >= 1;
  }));
  const TransportCounters c = sim.Counters();
  EXPECT_EQ(c.scanner.frames, frozen ? 1u : 0u);
  EXPECT_EQ(c.scanner.stale, frozen ? 0u : 1u);
  if (frozen) {
    EXPECT_EQ(client.Receive(14).size(), 14u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SplitRequestTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two instances Frozen and Running.
                           return info.param ? "Frozen" : "Running";
                         });

}  // namespace
}  // namespace r2600sim

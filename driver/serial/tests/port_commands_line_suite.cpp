// The port commands through KaviMain on real lines, on both backends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "port_commands_line_fixture.h"

namespace kavi::testing {
namespace {

const LogLine kInstalled{
    32,
    "KAVIR> Gossen Metrawatt R2600/R2601 32bit driver installed Version 1.00"};
const LogLine kChangeFailed{
    32, "KAVIR> ChangeKaviParams() open new COM port failed"};
const LogLine kReopenFailed{8, "KAVIR> ReOpenCom() opening COM port failed"};

TEST_F(CommandLineTest, CloseReopenAndChangeToTheOtherPort) {
  ASSERT_EQ(ColdStart(rig().PortName(0), 300), KAVI_OK);
  EXPECT_EQ(Logged(), std::vector<LogLine>{kInstalled});
  ClearLog();
  const PortHandle first = block.portHandle;
  EXPECT_EQ(block.portOpen, 1u);
  EXPECT_EQ(TimeoutInForce(), 300u);

  EXPECT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
  EXPECT_EQ(block.portHandle, 0u);
  EXPECT_EQ(block.portOpen, 0u);
  EXPECT_FALSE(rig().HandleIsOpen(first));
  EXPECT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);  // nothing left to close

  // Opened again with the stored settings and the open's own time-out.
  EXPECT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_OK);
  const PortHandle reopened = block.portHandle;
  EXPECT_EQ(block.portOpen, 1u);
  EXPECT_TRUE(rig().HandleIsOpen(reopened));
  EXPECT_EQ(TimeoutInForce(), 1000u);
  EXPECT_EQ(block.readTimeout, 300u);

  const int handles = rig().OpenHandleCount();
  ASSERT_EQ(Change(rig().PortName(1), 400), KAVI_OK);
  // The first port was closed (the new one may reuse its number) and is
  // free for another open.
  EXPECT_EQ(rig().OpenHandleCount(), handles);
  Close(Open(0));
  EXPECT_TRUE(rig().HandleIsOpen(block.portHandle));
  EXPECT_EQ(block.portOpen, 1u);
  EXPECT_EQ(TimeoutInForce(), 400u);
  EXPECT_EQ(block.readTimeout, 400u);
  EXPECT_EQ(std::string(block.portSettings.portName), rig().PortName(1));

  // The block now talks over the second line.
  const Bytes request = {0x10, 0x49, 0x01, 0x4A, 0x16};
  ASSERT_EQ(ComWrite(block.portHandle, request.data(), 5, nullptr), kPortOk);
  EXPECT_EQ(rig().Receive(1, 5, 5000), request);
  EXPECT_TRUE(rig().Receive(0, 1, 50).empty());

  EXPECT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
  EXPECT_TRUE(Logged().empty());
}

// ---- The read time-out in force ------------------------------------------

// The time-out a port reads with belongs to the open port: every open starts
// it at 1000 ms, and only ComSetReadTimeout changes it, as ColdStart and
// ChangeKaviParams call it with the instance's read time-out (in ms; 0 and
// 0xFFFFFFFF keep what is in force). ReOpenCom calls it not.
enum class Step {
  kOpen,
  kClose,
  kColdStart,
  kChange,
  kCloseCom,
  kReOpenCom,
  kSet
};

struct TimeoutStep {
  Step step;
  uint32_t value = 0;   // readTimeout of ColdStart and Change, or the set's
  uint32_t answer = 0;  // kSet: ComSetReadTimeout's answer, the one before
};

struct InForceCase {
  const char* name;
  std::vector<TimeoutStep> steps;  // on line 0, each one succeeding
  uint32_t inForce;
  // A read of a reply's start on the silent line lasts at least this long
  // (0: not timed); long ones would only slow the table down.
  int silentReadMs;
};

void PrintTo(const InForceCase& c, std::ostream* os) { *os << c.name; }

class InForceTest : public CommandLineTest,
                    public ::testing::WithParamInterface<InForceCase> {
 protected:
  void Run(const TimeoutStep& s) {
    const std::string name = rig().PortName(0);
    switch (s.step) {
      case Step::kOpen:
        ASSERT_EQ(
            ComOpenDevice(name.c_str(), kPlainLine, 0x0303, &block.portHandle),
            kPortOk);
        return;
      case Step::kClose:
        ASSERT_EQ(ComClose(block.portHandle), kPortOk);
        block.portHandle = 0;
        return;
      case Step::kColdStart:
        ASSERT_EQ(ColdStart(name, s.value), KAVI_OK);
        return;
      case Step::kChange:
        ASSERT_EQ(Change(name, s.value), KAVI_OK);
        return;
      case Step::kCloseCom:
        ASSERT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
        return;
      case Step::kReOpenCom:
        ASSERT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_OK);
        return;
      case Step::kSet:
        EXPECT_EQ(ComSetReadTimeout(block.portHandle, s.value), s.answer)
            << s.value;
        return;
    }
  }

  // A read of a reply's start as the receivers make it, on a line where
  // nothing comes.
  std::chrono::steady_clock::duration SilentRead() {
    uint8_t buffer[14];
    uint32_t got = 99;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ComReadArrival(block.portHandle, ReadPaceOf(block), buffer,
                             sizeof buffer, &got),
              kPortOk);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(got, 0u);
    return took;
  }
};

// A system timer may end a wait up to one tick (Windows: 15.6 ms) before a
// clock read around it shows the full time.
constexpr std::chrono::milliseconds kTimerTick{16};

TEST_P(InForceTest, HeldByThePortAndReadWith) {
  const InForceCase& c = GetParam();
  for (const TimeoutStep& s : c.steps) {
    ASSERT_NO_FATAL_FAILURE(Run(s));
  }
  EXPECT_EQ(TimeoutInForce(), c.inForce);
  if (c.silentReadMs > 0) {
    EXPECT_GE(SilentRead(),
              std::chrono::milliseconds(c.silentReadMs) - kTimerTick);
  }
}

using enum Step;

INSTANTIATE_TEST_SUITE_P(
    Steps, InForceTest,
    ::testing::Values(
        InForceCase{"OpenStartsAt1000", {{kOpen}}, 1000, 0},
        InForceCase{"OpenAfterCloseStartsAgain",
                    {{kOpen}, {kSet, 300, 1000}, {kClose}, {kOpen}},
                    1000,
                    0},
        InForceCase{"ColdStart150", {{kColdStart, 150}}, 150, 150},
        // Milliseconds: 100 is no tenfold 1000 that would stay in force.
        InForceCase{"ColdStart100", {{kColdStart, 100}}, 100, 0},
        InForceCase{"ColdStart1000", {{kColdStart, 1000}}, 1000, 0},
        InForceCase{"ColdStart0KeepsTheOpens", {{kColdStart, 0}}, 1000, 0},
        InForceCase{"ColdStartAllBitsKeepsTheOpens",
                    {{kColdStart, 0xFFFFFFFFu}},
                    1000,
                    0},
        InForceCase{
            "ColdStartLongest", {{kColdStart, 0xFFFFFFFEu}}, 0xFFFFFFFEu, 0},
        InForceCase{"ChangeAppliesItsOwn",
                    {{kColdStart, 300}, {kChange, 400}},
                    400,
                    400},
        InForceCase{"Change0AppliesTheStoredOne",
                    {{kColdStart, 300}, {kChange, 0}},
                    300,
                    0},
        InForceCase{"ChangeAllBitsAppliesTheStoredOne",
                    {{kColdStart, 300}, {kChange, 0xFFFFFFFFu}},
                    300,
                    0},
        InForceCase{"ChangeAfterAColdStartThatKept",
                    {{kColdStart, 0}, {kChange, 0}},
                    1000,
                    0},
        InForceCase{"ReOpenComStartsAt1000",
                    {{kColdStart, 150}, {kCloseCom}, {kReOpenCom}},
                    1000,
                    1000},
        InForceCase{
            "ReOpenComAfterChange",
            {{kColdStart, 300}, {kChange, 400}, {kCloseCom}, {kReOpenCom}},
            1000,
            0},
        InForceCase{
            "ReOpenComAfterSet",
            {{kColdStart, 150}, {kSet, 2000, 150}, {kCloseCom}, {kReOpenCom}},
            1000,
            0},
        InForceCase{
            "SetAfterReOpenComAnswers1000",
            {{kColdStart, 150}, {kCloseCom}, {kReOpenCom}, {kSet, 150, 1000}},
            150,
            150},
        InForceCase{
            "ChangeAfterReOpenComAppliesTheStoredOne",
            {{kColdStart, 150}, {kCloseCom}, {kReOpenCom}, {kChange, 0}},
            150,
            0},
        InForceCase{"SetAnswersTheOneBefore",
                    {{kColdStart, 150},
                     {kSet, 250, 150},
                     {kSet, 0, 250},
                     {kSet, 0xFFFFFFFFu, 250},
                     {kSet, 250, 250},
                     {kSet, 70000, 250}},
                    70000,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, ReOpenComOnTheNullDeviceClosesTheFirstHandle) {
  ASSERT_EQ(ColdStart("NUL", 300), KAVI_OK);
  ClearLog();
  const PortHandle first = block.portHandle;
  const int handles = rig().OpenHandleCount();

  EXPECT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_OK);
  EXPECT_NE(block.portHandle, first);
  EXPECT_TRUE(rig().HandleIsOpen(block.portHandle));
  EXPECT_FALSE(rig().HandleIsOpen(first));
  EXPECT_EQ(rig().OpenHandleCount(), handles);
  EXPECT_EQ(block.portOpen, 1u);
  EXPECT_TRUE(Logged().empty());

  EXPECT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
}

TEST_F(CommandLineTest, ChangeToAPortThatDoesNotOpenLeavesTheBlockClosed) {
  ASSERT_EQ(ColdStart(rig().PortName(0), 300), KAVI_OK);
  ClearLog();
  const PortHandle first = block.portHandle;

  EXPECT_EQ(Change(rig().MissingPortName(), 0), KAVI_SEVERE);
  EXPECT_EQ(Logged(), std::vector<LogLine>{kChangeFailed});
  EXPECT_FALSE(rig().HandleIsOpen(first));
  EXPECT_EQ(block.portHandle, 0u);
  EXPECT_EQ(block.portOpen, 0u);

  // The new name stays stored: a reopen tries it again.
  ClearLog();
  EXPECT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_SEVERE);
  EXPECT_EQ(Logged(), std::vector<LogLine>{kReopenFailed});

  ClearLog();
  EXPECT_EQ(Change(rig().PortName(0), 0), KAVI_OK);
  EXPECT_EQ(TimeoutInForce(), 300u);  // the stored one, kept
  EXPECT_TRUE(Logged().empty());
}

TEST_F(CommandLineTest, ChangeWithAnUnterminatedNameOpensNothing) {
  ASSERT_EQ(ColdStart(rig().PortName(0), 300), KAVI_OK);
  ClearLog();
  ChangeParams params;
  std::memset(&params, 0, sizeof params);
  std::memcpy(params.portName, "NULNULNULNUL", KAVI_PORT_NAME_SIZE);
  EXPECT_EQ(Call(KAVI_CHANGE_KAVI_PARAMS, &params), KAVI_SEVERE);
  EXPECT_EQ(Logged(), std::vector<LogLine>{kChangeFailed});
  EXPECT_STREQ(block.portSettings.portName, "");
  EXPECT_EQ(block.portOpen, 0u);
}

}  // namespace
}  // namespace kavi::testing

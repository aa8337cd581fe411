/*
 * Drives CloseCom, ReOpenCom and ChangeKaviParams through KaviMain on a block cold-started on COM1
 * with read time-out 250, using the DriverTest fixture's scripted port backend and captured log. A
 * table of StateCase runs each command from an open or closed port, with chosen open and close
 * results and a shared or exclusive device. It then compares the result, the log, portOpen,
 * portHandle, the backend calls in order and the read time-out in force. Further tests check what
 * each open is given, when ChangeKaviParams keeps the stored values, unterminated names, retrying
 * a failed change, a stale portOpen flag, and that the gate table and buffers stay untouched.
 */
#include "entry/port_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver_fixture.h"
#include "entry/port_settings.h"

namespace kavi::testing {
namespace {

// CloseCom and ReOpenCom log at kLevelExchange (8 here), and ChangeKaviParams logs its failed open
// at kLevelSetup (32). ReOpenCom, and ChangeKaviParams through CloseCom, both log the CloseCom
// text when an old handle will not close.
const LogLine kCloseFailed{8, "KAVIR> CloseCom() close COM port failed"};
const LogLine kReopenFailed{8, "KAVIR> ReOpenCom() opening COM port failed"};
const LogLine kChangeFailed{
    32, "KAVIR> ChangeKaviParams() open new COM port failed"};

constexpr PortHandle kFirst = 0x100;   // opened by ColdStart
constexpr PortHandle kSecond = 0x101;  // opened by the command
constexpr LineSettings kNewLine = {4800, 7, 2, 1};

class PortCommandTest : public DriverTest {
 protected:
  // ColdStart on "COM1" with read time-out 250; closed again if asked.
  void StartWith(bool open) {
    // The first open must produce kFirst, since the expected call lists name that handle.
    ASSERT_EQ(ColdStartWithPort(true, 250), KAVI_OK);
    ASSERT_EQ(block.portHandle, kFirst);
    if (!open) {
      // CloseCom's slot does not use params, so a null params pointer passes KaviMain's check.
      ASSERT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
    }
    // Cleared so each test sees only the log lines and port calls of the command under test.
    ClearLog();
    port().events.clear();
    port().opens.clear();
  }

  static ChangeParams Change(const char* name, uint32_t readTimeout,
                             LineSettings line = kNewLine) {
    // Zeroed first, and strncpy then pads the 12-byte name with zeros, so short names are always
    // terminated.
    ChangeParams params;
    std::memset(&params, 0, sizeof params);
    std::strncpy(params.portName, name, sizeof params.portName);
    params.readTimeout = readTimeout;
    params.line = line;
    return params;
  }

  // The port operations so far, with the handle each was given.
  std::vector<std::pair<PortCall, PortHandle>> Calls() {
    // Open is recorded with handle 0, since no handle exists yet when the open is asked for.
    std::vector<std::pair<PortCall, PortHandle>> calls;
    for (const PortEvent& event : port().events) {
      calls.emplace_back(event.call, event.handle);
    }
    return calls;
  }
};

// ---- Every transition of the port state ---------------------------------

using CallList = std::vector<std::pair<PortCall, PortHandle>>;

// One transition: the starting state, the command and the backend's behaviour, then the expected
// result, log, block fields, backend calls and read time-out in force.
struct StateCase {
  const char* name;
  bool startOpen;
  uint32_t command;
  bool exclusive;  // a serial port, held without sharing; else like "NUL"
  PortResult openResult;
  PortResult closeResult;
  int32_t result;
  std::vector<LogLine> log;
  uint32_t portOpen;
  PortHandle portHandle;
  CallList calls;
  uint32_t readTimeoutInForce;
};

class PortStateTest : public PortCommandTest,
                      public ::testing::WithParamInterface<StateCase> {};

TEST_P(PortStateTest, ResultMessagesAndState) {
  const StateCase& c = GetParam();
  // The backend is scripted only after StartWith, so the initial ColdStart always opens kFirst
  // normally.
  StartWith(c.startOpen);
  port().exclusive = c.exclusive;
  port().openResult = c.openResult;
  port().closeResult = c.closeResult;

  // The same record goes to every command; CloseCom and ReOpenCom ignore it, which is why their
  // cases keep 250 in force.
  ChangeParams params = Change("COM2", 400);
  EXPECT_EQ(Call(c.command, &params), c.result);
  EXPECT_EQ(Logged(), c.log);
  EXPECT_EQ(block.portOpen, c.portOpen);
  EXPECT_EQ(block.portHandle, c.portHandle);
  EXPECT_EQ(Calls(), c.calls);
  // For ChangeKaviParams this is 400 only when the new port opened; a failed open applies no
  // time-out.
  EXPECT_EQ(port().readTimeoutInForce, c.readTimeoutInForce);
}

constexpr PortResult kOk = kPortOk;
// Any failure value from ComClose serves here, since CloseCom treats every value other than
// kPortOk alike.
constexpr PortResult kFailedClose = kPortSystemFailed;
using enum PortCall;

// Worked cases follow. With exclusive true, the backend refuses a second open of the held COM1, so
// ReOpenComWhileTheSerialPortIsHeld fails and keeps kFirst; with exclusive false, the reopen gets
// kSecond and then closes kFirst. In ChangeKeepsTheOldPortWhenCloseAndOpenFail, the failed close
// leaves kFirst in the block and the failed open does not clear it, so portOpen stays 1. In
// ChangeFromOpenFailsToOpen the close succeeded, so the block ends closed.
INSTANTIATE_TEST_SUITE_P(
    Transitions, PortStateTest,
    ::testing::Values(
        StateCase{"CloseComFromClosed",
                  false,
                  KAVI_CLOSE_COM,
                  true,
                  kOk,
                  kOk,
                  KAVI_OK,
                  {},
                  0,
                  0,
                  {},
                  250},
        StateCase{"CloseComFromOpen",
                  true,
                  KAVI_CLOSE_COM,
                  true,
                  kOk,
                  kOk,
                  KAVI_OK,
                  {},
                  0,
                  0,
                  {{Close, kFirst}},
                  250},
        StateCase{"CloseComFails",
                  true,
                  KAVI_CLOSE_COM,
                  true,
                  kOk,
                  kFailedClose,
                  KAVI_SEVERE,
                  {kCloseFailed},
                  1,
                  kFirst,
                  {{Close, kFirst}},
                  250},
        StateCase{"ReOpenComFromClosed",
                  false,
                  KAVI_REOPEN_COM,
                  true,
                  kOk,
                  kOk,
                  KAVI_OK,
                  {},
                  1,
                  kSecond,
                  {{Open, 0}},
                  250},
        StateCase{"ReOpenComFromClosedFails",
                  false,
                  KAVI_REOPEN_COM,
                  true,
                  kPortOpenFailed,
                  kOk,
                  KAVI_SEVERE,
                  {kReopenFailed},
                  0,
                  0,
                  {{Open, 0}},
                  250},
        StateCase{"ReOpenComWhileTheSerialPortIsHeld",
                  true,
                  KAVI_REOPEN_COM,
                  true,
                  kOk,
                  kOk,
                  KAVI_SEVERE,
                  {kReopenFailed},
                  1,
                  kFirst,
                  {{Open, 0}},
                  250},
        StateCase{"ReOpenComOnADeviceOpenTwiceClosesTheFirst",
                  true,
                  KAVI_REOPEN_COM,
                  false,
                  kOk,
                  kOk,
                  KAVI_OK,
                  {},
                  1,
                  kSecond,
                  {{Open, 0}, {Close, kFirst}},
                  250},
        StateCase{"ReOpenComKeepsTheNewHandleWhenTheOldWillNotClose",
                  true,
                  KAVI_REOPEN_COM,
                  false,
                  kOk,
                  kFailedClose,
                  KAVI_OK,
                  {kCloseFailed},
                  1,
                  kSecond,
                  {{Open, 0}, {Close, kFirst}},
                  250},
        StateCase{"ChangeFromClosed",
                  false,
                  KAVI_CHANGE_KAVI_PARAMS,
                  true,
                  kOk,
                  kOk,
                  KAVI_OK,
                  {},
                  1,
                  kSecond,
                  {{Open, 0}, {SetReadTimeout, kSecond}},
                  400},
        StateCase{"ChangeFromClosedFails",
                  false,
                  KAVI_CHANGE_KAVI_PARAMS,
                  true,
                  kPortOpenFailed,
                  kOk,
                  KAVI_SEVERE,
                  {kChangeFailed},
                  0,
                  0,
                  {{Open, 0}},
                  250},
        StateCase{"ChangeFromOpen",
                  true,
                  KAVI_CHANGE_KAVI_PARAMS,
                  true,
                  kOk,
                  kOk,
                  KAVI_OK,
                  {},
                  1,
                  kSecond,
                  {{Close, kFirst}, {Open, 0}, {SetReadTimeout, kSecond}},
                  400},
        StateCase{"ChangeFromOpenFailsToOpen",
                  true,
                  KAVI_CHANGE_KAVI_PARAMS,
                  true,
                  kPortConfigFailed,
                  kOk,
                  KAVI_SEVERE,
                  {kChangeFailed},
                  0,
                  0,
                  {{Close, kFirst}, {Open, 0}},
                  250},
        StateCase{"ChangeGoesOnAfterAFailedClose",
                  true,
                  KAVI_CHANGE_KAVI_PARAMS,
                  false,
                  kOk,
                  kFailedClose,
                  KAVI_OK,
                  {kCloseFailed},
                  1,
                  kSecond,
                  {{Close, kFirst}, {Open, 0}, {SetReadTimeout, kSecond}},
                  400},
        StateCase{"ChangeKeepsTheOldPortWhenCloseAndOpenFail",
                  true,
                  KAVI_CHANGE_KAVI_PARAMS,
                  false,
                  kPortOpenFailed,
                  kFailedClose,
                  KAVI_SEVERE,
                  (std::vector<LogLine>{kCloseFailed, kChangeFailed}),
                  1,
                  kFirst,
                  {{Close, kFirst}, {Open, 0}},
                  250},
        StateCase{"ChangeOnAHeldPortThatWillNotClose",
                  true,
                  KAVI_CHANGE_KAVI_PARAMS,
                  true,
                  kOk,
                  kFailedClose,
                  KAVI_SEVERE,
                  (std::vector<LogLine>{kCloseFailed, kChangeFailed}),
                  1,
                  kFirst,
                  {{Close, kFirst}, {Open, 0}},
                  250}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the commands open with ------------------------------------------

TEST_F(PortCommandTest, ReOpenComUsesTheStoredSettingsAndNoReadTimeout) {
  // Starts closed, so the reopen is the only open, and it must use what ColdStart stored: COM1,
  // the cold-start line and the flags.
  StartWith(false);
  ASSERT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_OK);
  ASSERT_EQ(port().opens.size(), 1u);
  EXPECT_EQ(port().opens[0].name, "COM1");
  EXPECT_EQ(port().opens[0].line.baudRate, 9600);
  EXPECT_EQ(port().opens[0].line.parity, 2);
  EXPECT_EQ(port().opens[0].lineFlags, kColdStartLineFlags);
  // ReOpenCom applies no read time-out, and the stored 250 is left as it was.
  EXPECT_EQ(port().Count(PortCall::SetReadTimeout), 0);
  EXPECT_EQ(block.readTimeout, 250u);
}

// One ChangeKaviParams input, plus the time-out and line the block should hold afterwards and the
// new port should be opened with.
struct ChangeCase {
  const char* name;
  uint32_t readTimeout;
  LineSettings line;
  uint32_t storedTimeout;  // and applied to the new port
  LineSettings storedLine;
};

class ChangeSettingsTest : public PortCommandTest,
                           public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeSettingsTest, StoredAndOpenedWith) {
  const ChangeCase& c = GetParam();
  StartWith(true);
  ChangeParams params = Change("COM2", c.readTimeout, c.line);
  ASSERT_EQ(Call(KAVI_CHANGE_KAVI_PARAMS, &params), KAVI_OK);

  EXPECT_EQ(block.readTimeout, c.storedTimeout);
  EXPECT_STREQ(block.portSettings.portName, "COM2");
  // memcmp covers all four fields at once, because LineSettings is 8 bytes of four 2-byte fields
  // with no padding.
  EXPECT_EQ(
      std::memcmp(&block.portSettings.line, &c.storedLine, sizeof c.storedLine),
      0);
  EXPECT_EQ(block.portSettings.lineFlags, kColdStartLineFlags);
  ASSERT_EQ(port().opens.size(), 1u);
  EXPECT_EQ(port().opens[0].name, "COM2");
  EXPECT_EQ(
      std::memcmp(&port().opens[0].line, &c.storedLine, sizeof c.storedLine),
      0);
  EXPECT_EQ(port().opens[0].lineFlags, kColdStartLineFlags);
  // The time-out is the last port call, after the open, and it equals the stored value.
  ASSERT_EQ(port().events.back().call, PortCall::SetReadTimeout);
  EXPECT_EQ(port().events.back().count, c.storedTimeout);
}

// The line a COM1 cold start stores in these tests, with the same values GetKaviInfo reports as
// the default.
constexpr LineSettings kColdStartLine = {9600, 8, 0, 2};

// A time-out of 0 or 0xFFFFFFFF keeps the stored 250. A baud rate of 0 keeps all four line fields,
// even though the other three are set. 57600 does not fit int16_t and becomes 57600 - 65536 =
// -7936, which is not 0, so the whole new line is taken.
INSTANTIATE_TEST_SUITE_P(
    Records, ChangeSettingsTest,
    ::testing::Values(
        ChangeCase{"NewTimeoutAndLine", 400, kNewLine, 400, kNewLine},
        ChangeCase{"TimeoutZeroKeepsTheStoredOne", 0, kNewLine, 250, kNewLine},
        ChangeCase{"TimeoutAllBitsKeepsTheStoredOne", 0xFFFFFFFFu, kNewLine,
                   250, kNewLine},
        ChangeCase{"BaudRateZeroKeepsAllFourSettings",
                   400,
                   {0, 7, 2, 1},
                   400,
                   kColdStartLine},
        ChangeCase{"NegativeBaudRateIsARate",
                   400,
                   {static_cast<int16_t>(57600), 8, 0, 0},
                   400,
                   {static_cast<int16_t>(57600), 8, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortCommandTest, ChangeWithAnUnterminatedNameStoresItEmpty) {
  StartWith(true);
  ChangeParams params = Change("", 400);
  // Twelve characters fill the name with no zero among them.
  std::memcpy(params.portName, "COM2COM2COM2", KAVI_PORT_NAME_SIZE);
  // The backend opens nothing by an empty name.
  port().openResult = kPortOpenFailed;
  EXPECT_EQ(Call(KAVI_CHANGE_KAVI_PARAMS, &params), KAVI_SEVERE);
  EXPECT_EQ(Logged(), std::vector<LogLine>{kChangeFailed});
  // The whole 12-byte name is replaced by an empty one rather than cut to 11 characters.
  EXPECT_STREQ(block.portSettings.portName, "");
  ASSERT_EQ(port().opens.size(), 1u);
  EXPECT_EQ(port().opens[0].name, "");  // never a truncated name
  // The time-out and line are stored before the open, so they stay even though the open failed.
  EXPECT_EQ(block.readTimeout, 400u);
  EXPECT_EQ(block.portSettings.line.baudRate, kNewLine.baudRate);
}

// A failed ChangeKaviParams still leaves its name and line in portSettings, and ReOpenCom then
// opens with them.
TEST_F(PortCommandTest, ReOpenComRetriesTheSettingsOfAFailedChange) {
  StartWith(false);
  port().openResult = kPortOpenFailed;
  ChangeParams params = Change("COM2", 400);
  ASSERT_EQ(Call(KAVI_CHANGE_KAVI_PARAMS, &params), KAVI_SEVERE);

  port().openResult = kPortOk;
  ClearLog();
  EXPECT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_OK);
  EXPECT_TRUE(Logged().empty());
  // Two opens: the failed one from the change, then the reopen.
  ASSERT_EQ(port().opens.size(), 2u);
  EXPECT_EQ(port().opens[1].name, "COM2");
  EXPECT_EQ(port().opens[1].line.baudRate, kNewLine.baudRate);
}

TEST_F(PortCommandTest, ChangeAfterAColdStartWithoutAPort) {
  ASSERT_EQ(ColdStartWithPort(false, 250), KAVI_OK);
  // A time-out of 0 and a baud rate of 0 keep the 250 and the default line that ColdStart stored
  // when it had no port.
  ChangeParams params = Change("COM3", 0, {0, 0, 0, 0});
  ASSERT_EQ(Call(KAVI_CHANGE_KAVI_PARAMS, &params), KAVI_OK);
  // portHandle is 0 after that ColdStart, so nothing is closed first.
  EXPECT_EQ(port().Count(PortCall::Close), 0);
  ASSERT_EQ(port().opens.size(), 1u);
  EXPECT_EQ(port().opens[0].name, "COM3");
  EXPECT_EQ(port().opens[0].line.baudRate, kDefaultLineSettings.baudRate);
  EXPECT_EQ(port().opens[0].line.parity, kDefaultLineSettings.parity);
  EXPECT_EQ(port().opens[0].lineFlags, kColdStartLineFlags);
  EXPECT_EQ(port().events.back().count, 250u);
  EXPECT_EQ(block.portOpen, 1u);
}

TEST_F(PortCommandTest, CloseComGoesByTheHandleAlone) {
  StartWith(false);
  block.portOpen = 1;  // a host's leftover; no handle, so nothing is open
  EXPECT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
  // CloseCom returns before it touches portOpen, so the stale 1 stays.
  EXPECT_EQ(block.portOpen, 1u);
  EXPECT_TRUE(port().events.empty());
  EXPECT_TRUE(Logged().empty());
}

TEST_F(PortCommandTest, CommandsLeaveTheGateTableAndBuffersAlone) {
  StartWith(true);
  InstanceBlock before;
  // A byte copy taken after the first ColdStart; the three commands below change only the port
  // fields and the read time-out.
  std::memcpy(&before, &block, sizeof block);
  ChangeParams params = Change("COM2", 400);
  ASSERT_EQ(Call(KAVI_CHANGE_KAVI_PARAMS, &params), KAVI_OK);
  ASSERT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
  ASSERT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_OK);
  EXPECT_EQ(
      std::memcmp(block.gateTypes, before.gateTypes, sizeof block.gateTypes),
      0);
  EXPECT_EQ(std::memcmp(block.txBuffer, before.txBuffer, sizeof block.txBuffer),
            0);
  EXPECT_EQ(std::memcmp(block.rxBuffer, before.rxBuffer, sizeof block.rxBuffer),
            0);
}

}  // namespace
}  // namespace kavi::testing

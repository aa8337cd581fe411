// What only the POSIX backend shows: the exclusive hold, the names, what the
// terminal holds after an open, a hung-up line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "port_commands_line_fixture.h"
#include "pty_pair.h"

namespace kavi::testing {
namespace {

// The terminal as the far end's side of the pair sees it.
termios AttributesOf(const std::string& path) {
  // The zero start leaves a known value behind if the open or tcgetattr fails. O_NOCTTY keeps the
  // terminal from becoming this process's controlling terminal, and O_NONBLOCK keeps the open from
  // waiting on the line.
  termios attributes{};
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(tcgetattr(fd, &attributes), 0);
  close(fd);
  return attributes;
}

// A port name without a directory is taken under /dev, so the absolute form names the same device.
std::string PathOf(const std::string& name) { return "/dev/" + name; }

TEST_F(PortLineTest, SecondOpenOfAHeldPortFails) {
  const PortHandle held = Open(0);
  const std::string name = rig().PortName(0);
  // A lineFlags of 0 leaves the terminal untouched, yet the second open is still refused, so the
  // refusal does not depend on configuring.
  for (const uint16_t lineFlags : {uint16_t{0x0303}, uint16_t{0}}) {
    // The sentinel shows that a refused open writes 0 to the handle instead of leaving it
    // unchanged.
    PortHandle second = 0xDEAD;
    EXPECT_EQ(ComOpenDevice(name.c_str(), kPlainLine, lineFlags, &second),
              kPortOpenFailed);
    EXPECT_EQ(second, 0u);
  }
  // Also by its absolute name, which is the same device.
  const std::string path = PathOf(name);
  // Tried only when the path plus its terminator fits a port name; longer names fail before any
  // open.
  if (path.size() < KAVI_PORT_NAME_SIZE) {
    PortHandle second = 0;
    EXPECT_EQ(ComOpenDevice(path.c_str(), kPlainLine, 0x0303, &second),
              kPortOpenFailed);
  }
  EXPECT_TRUE(rig().HandleIsOpen(held));
  Close(held);
  // After the holder closes, a fresh open must succeed, so the refusals left nothing held.
  Close(Open(0));
}

// Whether the terminal keeps out new opens (TIOCEXCL). Root passes the
// flag, so the test reads it instead of relying on a refused open.
bool KeepsOthersOut(const std::string& path) {
#if defined(TIOCGEXCL)
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // An open refused with EBUSY is the hold seen directly; any other failure counts as not held.
  if (fd < 0) return errno == EBUSY;
  int exclusive = 0;
  // Reads the terminal's exclusive flag, which belongs to the device and not to a descriptor, so
  // any descriptor sees it.
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  close(fd);
  return exclusive != 0;
#else
  ADD_FAILURE() << "TIOCGEXCL is unknown here";
  return false;
#endif
}

// A second open and close cycle shows that each open sets the hold and each close clears it again.
TEST_F(PortLineTest, CloseLetsOthersOpenThePortAgain) {
  const std::string path = PathOf(rig().PortName(0));
  const PortHandle handle = Open(0);
  EXPECT_TRUE(KeepsOthersOut(path));
  Close(handle);
  EXPECT_FALSE(KeepsOthersOut(path));
  Close(Open(0));
  EXPECT_FALSE(KeepsOthersOut(path));
}

TEST_F(PortLineTest, FailedOpenLetsOthersOpenThePort) {
  const std::string path = PathOf(rig().PortName(0));
  const std::string name = rig().PortName(0);
  PortHandle handle = 0;
  // Byte size 4 makes configuring fail after the name resolved. The check below requires that this
  // failure leaves no exclusive flag on the terminal.
  ASSERT_EQ(ComOpenDevice(name.c_str(), {9600, 4, 0, 0}, 0x0303, &handle),
            kPortConfigFailed);
  EXPECT_FALSE(KeepsOthersOut(path));
}

// The refused attempt touches the same terminal, and it must not clear the flag the first handle
// set.
TEST_F(PortLineTest, RefusedSecondOpenLeavesTheHolderExclusive) {
  const std::string path = PathOf(rig().PortName(0));
  const std::string name = rig().PortName(0);
  const PortHandle held = Open(0);
  PortHandle second = 0;
  EXPECT_EQ(ComOpenDevice(name.c_str(), kPlainLine, 0x0303, &second),
            kPortOpenFailed);
  EXPECT_TRUE(KeepsOthersOut(path));
  Close(held);
  EXPECT_FALSE(KeepsOthersOut(path));
}

TEST_F(PortLineTest, AbsoluteNameOpensTheSameDevice) {
  const std::string path = PathOf(rig().PortName(0));
  if (path.size() >= KAVI_PORT_NAME_SIZE) {
    GTEST_SKIP() << path << " is longer than a port name";
  }
  PortHandle handle = 0;
  ASSERT_EQ(ComOpenDevice(path.c_str(), kPlainLine, 0x0303, &handle), kPortOk);
  // A byte sent from the far end and read through the absolute-name handle proves that both names
  // reach one line.
  rig().Send(0, {0x42});
  uint8_t byte = 0;
  uint32_t received = 0;
  EXPECT_EQ(ComRead(handle, &byte, 1, &received), kPortOk);
  EXPECT_EQ(byte, 0x42);
  EXPECT_EQ(ComClose(handle), kPortOk);
}

struct NameCase {
  const char* name;
  const char* portName;
  PortResult result;
};

class NameTest : public PortLineTest,
                 public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameTest, OpensNothingAndLeavesNothingOpen) {
  // An unchanged count shows that a failing open closes whatever descriptor it got before
  // returning.
  const int handles = rig().OpenHandleCount();
  PortHandle handle = 0xDEAD;
  EXPECT_EQ(ComOpenDevice(GetParam().portName, kPlainLine, 0x0303, &handle),
            GetParam().result);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(rig().OpenHandleCount(), handles);
}

// Names that open but are no terminal fail at the state step (kPortStateFailed). Lower-case or
// colon forms of NUL, a directory, and an over-long name fail at the open.
INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    ::testing::Values(
        // The null device by its path is no special case: no terminal.
        NameCase{"NullDeviceByPath", "/dev/null", kPortStateFailed},
        NameCase{"NotATerminal", "zero", kPortStateFailed},
        NameCase{"NulInSmallLetters", "nul", kPortOpenFailed},
        NameCase{"NulWithColon", "NUL:", kPortOpenFailed},
        NameCase{"Directory", "/dev", kPortOpenFailed},
        NameCase{"LongerThanAPortName", "ttyKAVIROS01", kPortOpenFailed}),
    [](const auto& info) { return std::string(info.param.name); });

struct SpeedCase {
  const char* name;
  int16_t baudRate;
  PortResult result;
  // The expected termios output speed; only read when the open succeeds.
  speed_t speed;
};

class SpeedTest : public PortLineTest,
                  public ::testing::WithParamInterface<SpeedCase> {};

// A rate is accepted only when termios has a B-constant for it. 14400 has none, 0 has none that is
// usable, and 57600 arrives as -7936.
TEST_P(SpeedTest, RatesTheTerminalNamesOnly) {
  const SpeedCase& c = GetParam();
  PortHandle handle = 0;
  const std::string name = rig().PortName(0);
  const LineSettings line = {c.baudRate, 8, 0, 0};
  EXPECT_EQ(ComOpenDevice(name.c_str(), line, 0x0303, &handle), c.result);
  if (c.result == kPortOk) {
    const termios attributes = AttributesOf(PathOf(name));
    EXPECT_EQ(cfgetospeed(&attributes), c.speed);
    EXPECT_EQ(ComClose(handle), kPortOk);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SpeedTest,
    ::testing::Values(SpeedCase{"Rate9600", 9600, kPortOk, B9600},
                      SpeedCase{"Rate19200", 19200, kPortOk, B19200},
                      SpeedCase{"Rate50", 50, kPortOk, B50},
                      SpeedCase{"Rate14400HasNoConstant", 14400,
                                kPortConfigFailed, B0},
                      SpeedCase{"Rate0", 0, kPortConfigFailed, B0},
                      // 57600 arrives sign-extended, as a negative rate.
                      SpeedCase{"Rate57600", static_cast<int16_t>(57600),
                                kPortConfigFailed, B0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortLineTest, OpenLeavesTheTerminalRawWithTheSettings) {
  const std::string name = rig().PortName(0);
  // The settings are 4800 baud, 7 data bits, stop-bit code 2 (CSTOPB), and parity code 1, which
  // turns on INPCK.
  PortHandle handle = Open(0, {4800, 7, 2, 1}, 0x0303);
  const termios attributes = AttributesOf(PathOf(name));
  EXPECT_EQ(cfgetospeed(&attributes), B4800);
  EXPECT_EQ(cfgetispeed(&attributes), B4800);
  EXPECT_NE(attributes.c_cflag & CSTOPB, 0u);
  EXPECT_NE(attributes.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(attributes.c_cflag & CRTSCTS, 0u);  // RTS handshake alone
  EXPECT_NE(attributes.c_iflag & INPCK, 0u);    // parity checked
  EXPECT_EQ(attributes.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(attributes.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(attributes.c_oflag & OPOST, 0u);
  // A 0 keeps the value in force, so the answer is the 1000 every open starts with.
  EXPECT_EQ(ComSetReadTimeout(handle, 0), 1000u);
  Close(handle);

  // Under 0x0011, bit 0x0010 selects CTS flow, which the terminal expresses as CRTSCTS.
  handle = Open(0, kPlainLine, 0x0011);  // CTS flow control
  EXPECT_NE(AttributesOf(PathOf(name)).c_cflag & CRTSCTS, 0u);
}

TEST_F(PortLineTest, LineFlagsZeroLeaveTheTerminalAsItWas) {
  const std::string name = rig().PortName(0);
  const termios before = AttributesOf(PathOf(name));
  const PortHandle handle = Open(0, {1200, 7, 2, 1}, 0);
  const termios after = AttributesOf(PathOf(name));
  // The whole termios is compared byte for byte, so even the differing rate, size and parity in
  // the settings must not have been applied.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // Reads wait as after any open.
  EXPECT_EQ(ComSetReadTimeout(handle, 0), 1000u);
  Close(handle);
}

// The time-out is kept beside the descriptor: setting it leaves the
// terminal as it was, and a read makes no call for it.
TEST_F(PortLineTest, ReadTimeoutStaysOutOfTheTerminal) {
  const std::string path = PathOf(rig().PortName(0));
  const PortHandle handle = Open(0);
  const termios before = AttributesOf(path);
  // Each set answers the previous value: 1000 from the open, then 1234. The unchanged termios
  // shows that the value is not held in VMIN or VTIME.
  EXPECT_EQ(ComSetReadTimeout(handle, 1234), 1000u);
  const termios after = AttributesOf(path);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(ComSetReadTimeout(handle, 0), 1234u);
}

TEST_F(PortLineTest, EvenParityOpensAgainOnAPseudoTerminal) {
  // The terminal drops the parity; a repeated request for it is refused
  // although nothing else changes, and the open must not fail for that.
  const LineSettings even = {9600, 8, 0, 2};
  // Three rounds, so at least two opens repeat the even-parity request on a terminal that already
  // dropped it.
  for (int round = 0; round < 3; ++round) Close(Open(0, even));
}

TEST_F(PortLineTest, ReadOnAHungUpLineFails) {
  PtyPair pair(false);
  ASSERT_TRUE(pair.ok());
  PortHandle handle = 0;
  ASSERT_EQ(
      ComOpenDevice(pair.relativeName().c_str(), kPlainLine, 0x0303, &handle),
      kPortOk);
  // Once the far end hangs up, the read must report a system failure instead of a zero-byte
  // success.
  pair.HangUp();
  uint8_t buffer[4];
  uint32_t received = 0xDEAD;
  EXPECT_EQ(ComRead(handle, buffer, 4, &received), kPortSystemFailed);
  // The 0xDEAD start proves that the count is reset to 0 on failure; the close still succeeds.
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(ComClose(handle), kPortOk);
}

// A read with the caller's pace: the first byte awaited, the rest slept
// through at the line's pace and collected however late it comes.
TEST_F(PortLineTest, PacedReadCollectsAReplyArrivingInPieces) {
  const PortHandle handle = Open(0);
  const Bytes reply = {0x68, 0x08, 0x08, 0x68, 0x01, 0x00, 0x10,
                       0x01, 0x01, 0x00, 0x34, 0x12, 0x59, 0x16};
  // The reply comes in three pieces, sent with delays of 10, 20 and 30, so the second paced read
  // must wait across gaps to collect all 13 bytes. The 5000 ms time-out leaves room for that.
  rig().Send(0, Bytes(reply.begin(), reply.begin() + 1), 10);
  rig().Send(0, Bytes(reply.begin() + 1, reply.begin() + 6), 20);
  rig().Send(0, Bytes(reply.begin() + 6, reply.end()), 30);
  ComSetReadTimeout(handle, 5000);
  uint8_t buffer[14] = {};
  uint32_t got = 0;
  // The first byte is read with the pace's flag false and the rest with it true, as the comment
  // above the test describes for the first byte and the rest.
  ASSERT_EQ(ComReadPaced(handle, ReadPace{1146, false}, buffer, 1, &got),
            kPortOk);
  ASSERT_EQ(got, 1u);
  ASSERT_EQ(ComReadPaced(handle, ReadPace{1146, true}, buffer + 1, 13, &got),
            kPortOk);
  EXPECT_EQ(got, 13u);
  EXPECT_EQ(Bytes(buffer, buffer + 14), reply);
}

TEST_F(PortLineTest, PacedReadEndsAtTheTimeoutWithWhatCame) {
  const PortHandle handle = Open(0);
  // With a 100 ms time-out, 3 of 5 bytes come back with kPortOk: a short read is reported through
  // the count, not as an error.
  ComSetReadTimeout(handle, 100);
  rig().Send(0, {0x10, 0x01, 0x00});
  uint8_t buffer[5] = {};
  uint32_t got = 99;
  EXPECT_EQ(ComReadPaced(handle, ReadPace{1146, true}, buffer, 5, &got),
            kPortOk);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes({0x10, 0x01, 0x00}));
  got = 99;
  // Nothing is left on the line, so a one-byte read ends at the time-out with 0 and still returns
  // kPortOk.
  EXPECT_EQ(ComReadPaced(handle, ReadPace{1146, false}, buffer, 1, &got),
            kPortOk);
  EXPECT_EQ(got, 0u);
}

// The start of a reply: whatever has come by the time the first byte and
// the rest's line time have passed, never more than asked, and the caller
// reads on from there.
TEST_F(PortLineTest, ArrivalTakesTheStartAndThePacedReadTheRest) {
  const PortHandle handle = Open(0);
  const Bytes reply = {0x68, 0x08, 0x08, 0x68, 0x01, 0x00, 0x10,
                       0x01, 0x01, 0x00, 0x34, 0x12, 0x59, 0x16};
  rig().Send(0, Bytes(reply.begin(), reply.begin() + 1), 10);
  rig().Send(0, Bytes(reply.begin() + 1, reply.end()), 40);
  ComSetReadTimeout(handle, 5000);
  uint8_t buffer[14] = {};
  uint32_t first = 0;
  ASSERT_EQ(ComReadArrival(handle, ReadPace{1146, false}, buffer, 14, &first),
            kPortOk);
  // How much of the 14 bytes arrives in the first read depends on timing, so only the range is
  // fixed. The paced read continues at buffer + first for the remainder.
  ASSERT_GE(first, 1u);
  ASSERT_LE(first, 14u);
  uint32_t rest = 0;
  ASSERT_EQ(ComReadPaced(handle, ReadPace{1146, true}, buffer + first,
                         14 - first, &rest),
            kPortOk);
  EXPECT_EQ(first + rest, 14u);
  EXPECT_EQ(Bytes(buffer, buffer + 14), reply);
}

// A short frame where a long one was expected: the arrival gives what came
// and leaves the judging to the caller, instead of waiting for the rest.
TEST_F(PortLineTest, ArrivalOfAShortReplyIsShort) {
  const PortHandle handle = Open(0);
  const Bytes shortFrame = {0x10, 0x09, 0x01, 0x0A, 0x16};
  // The long time-out shows the arrival read returning on what came, 5 of an expected 14 bytes,
  // not only on expiry.
  ComSetReadTimeout(handle, 60000);
  rig().Send(0, shortFrame);
  uint8_t buffer[14] = {};
  uint32_t got = 0;
  ASSERT_EQ(ComReadArrival(handle, ReadPace{1146, false}, buffer, 14, &got),
            kPortOk);
  ASSERT_GE(got, 1u);
  // Only a prefix of the short frame may come back, never bytes beyond it.
  ASSERT_LE(got, shortFrame.size());
  EXPECT_EQ(Bytes(buffer, buffer + got),
            Bytes(shortFrame.begin(), shortFrame.begin() + got));
}

TEST_F(PortLineTest, ArrivalOfNothingIsEmpty) {
  const PortHandle handle = Open(0);
  // On a silent line the arrival read returns kPortOk with a count of 0 after the 100 ms time-out.
  ComSetReadTimeout(handle, 100);
  uint8_t buffer[5] = {};
  uint32_t got = 99;
  EXPECT_EQ(ComReadArrival(handle, ReadPace{1146, false}, buffer, 5, &got),
            kPortOk);
  EXPECT_EQ(got, 0u);
}

// A handle from a garbage block names no descriptor: every operation fails
// (under UBSan the old signed subtraction overflowed from 0x80000000).
class GarbageHandleTest : public ::testing::TestWithParam<PortHandle> {};

TEST_P(GarbageHandleTest, EveryOperationFails) {
  const PortHandle handle = GetParam();
  uint8_t buffer[4] = {1, 2, 3, 4};
  uint32_t count = 99;
  EXPECT_EQ(ComWrite(handle, buffer, 4, &count), kPortSystemFailed);
  EXPECT_EQ(ComRead(handle, buffer, 4, &count), kPortSystemFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ComReadPaced(handle, ReadPace{1146, false}, buffer, 4, &count),
            kPortSystemFailed);
  EXPECT_EQ(count, 0u);
  // The count is set back to the sentinel because the previous reads already left it at 0.
  count = 99;
  EXPECT_EQ(ComReadArrival(handle, ReadPace{1146, false}, buffer, 4, &count),
            kPortSystemFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ComPurgeInput(handle), kPortPurgeFailed);
  // A failing set answers 0 in place of a previous value.
  EXPECT_EQ(ComSetReadTimeout(handle, 250), 0u);
  EXPECT_EQ(ComClose(handle), kPortSystemFailed);
}

// The values cover the lowest and next-lowest handle with the high bit set, all bits set, and 0.
INSTANTIATE_TEST_SUITE_P(Handles, GarbageHandleTest,
                         ::testing::Values(PortHandle{0x80000000u},
                                           PortHandle{0x80000001u},
                                           PortHandle{0xFFFFFFFFu},
                                           PortHandle{0}));

TEST_F(CommandLineTest, ReOpenComWhileTheSerialPortIsHeldFails) {
  ASSERT_EQ(ColdStart(rig().PortName(0), 300), KAVI_OK);
  ClearLog();
  const PortHandle held = block.portHandle;
  // The block's own handle keeps the exclusive hold, so the reopen's new open is refused. The
  // block then keeps its handle, its open flag and its 300 ms time-out, and a level-8 line is
  // logged.
  EXPECT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_SEVERE);
  EXPECT_EQ(Logged(), (std::vector<LogLine>{
                          {8, "KAVIR> ReOpenCom() opening COM port failed"}}));
  EXPECT_EQ(block.portHandle, held);
  EXPECT_EQ(block.portOpen, 1u);
  EXPECT_TRUE(rig().HandleIsOpen(held));
  EXPECT_EQ(TimeoutInForce(), 300u);
}

TEST_F(CommandLineTest, ColdStartWithTheControllersLine) {
  ColdStartParams params;
  std::memset(&params, 0, sizeof params);
  const std::string name = rig().PortName(0);
  // The copy stops one byte short, and the memset beforehand keeps the name terminated.
  std::strncpy(params.portName, name.c_str(), sizeof params.portName - 1);
  params.usePort = 1;
  params.readTimeout = 500;
  // 9600 baud, 8 data bits, one stop bit and even parity (code 2), applied by the cold start with
  // its 500 ms read time-out.
  params.line = {9600, 8, 0, 2};
  ASSERT_EQ(Call(KAVI_COLD_START, &params), KAVI_OK);
  EXPECT_EQ(TimeoutInForce(), 500u);
  EXPECT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
  // Close and reopen must work with these stored settings too, and the final close leaves the port
  // free.
  EXPECT_EQ(Call(KAVI_REOPEN_COM, nullptr), KAVI_OK);
  EXPECT_EQ(Call(KAVI_CLOSE_COM, nullptr), KAVI_OK);
}

}  // namespace
}  // namespace kavi::testing

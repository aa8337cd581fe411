// The port operations on a POSIX terminal (Linux), with the contract the
// Win32 backend has as seen from above: the same result codes, the port held
// exclusively, one read that ends with the count or at the port's total read
// time-out, writes without time-out.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "serial/port.h"
#include "serial/port_config.h"
#include "serial/port_termios.h"

namespace kavi {
namespace {

// An open port's handle is its descriptor + 1, so that it is never 0. A
// handle no open gave (0, or beyond any descriptor) names none: -1, which
// every call refuses.
int Descriptor(PortHandle handle) {
  const uint32_t fd = handle - 1u;
  return fd <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int>(fd) : -1;
}
PortHandle HandleOf(int fd) { return static_cast<PortHandle>(fd) + 1; }

// The total read time-out belongs to the open port, as Win32 keeps it with
// the handle, and a descriptor has no such property. So it is kept beside
// the descriptor, by its number, from the open to the close, where a read
// finds it without a system call. 0: the port has no time-outs (the null
// device, or no port of this driver). A number belongs to one open at a
// time, and the system orders its release and reuse, so relaxed access does.
constexpr int kDescriptorsWithTimeout = 65536;
std::atomic<uint32_t> readTimeouts[kDescriptorsWithTimeout];

std::atomic<uint32_t>* ReadTimeoutOf(int fd) {
  return fd >= 0 && fd < kDescriptorsWithTimeout ? &readTimeouts[fd] : nullptr;
}

uint32_t ReadTimeoutInForce(int fd) {
  const std::atomic<uint32_t>* slot = ReadTimeoutOf(fd);
  return slot != nullptr ? slot->load(std::memory_order_relaxed) : 0;
}

constexpr std::size_t kLongestName = KAVI_PORT_NAME_SIZE - 1;
constexpr char kDeviceDirectory[] = "/dev/";
constexpr char kNullDevice[] = "/dev/null";
using DevicePathBuffer = char[sizeof kDeviceDirectory + kLongestName];

// An absolute name as it stands, "NUL" the null device, any other name a
// device under /dev/ ("ttyUSB0", "pts/7"). Empty names and names longer than
// a port setting carries name nothing.
bool DevicePath(const char* name, DevicePathBuffer& path) {
  std::size_t length = 0;
  while (length <= kLongestName && name[length] != '\0') ++length;
  if (length == 0 || length > kLongestName) return false;
  if (IsNullDeviceName(name)) {
    std::memcpy(path, kNullDevice, sizeof kNullDevice);
    return true;
  }
  std::size_t at = 0;
  if (name[0] != '/') {
    std::memcpy(path, kDeviceDirectory, sizeof kDeviceDirectory - 1);
    at = sizeof kDeviceDirectory - 1;
  }
  std::memcpy(path + at, name, length);
  path[at + length] = '\0';
  return true;
}

// Non-blocking, so that a read can collect what arrived short of its count
// once the time-out has passed; no controlling terminal; not inherited by
// programs the host starts.
int OpenDevice(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// No sharing, as CreateFileA without share mode: flock keeps out every
// other open through this driver, root's too (root passes TIOCEXCL), and
// TIOCEXCL keeps out other programs that do not lock.
bool HoldExclusively(int fd) {
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  // Fails on a file that is no terminal, whose state query fails next.
  ioctl(fd, TIOCEXCL);
  return true;
}

// The terminal keeps TIOCEXCL after the last close, so every other user
// would find the port busy for good; only root passes it.
void CloseHeld(int fd) {
  ioctl(fd, TIOCNXCL);
  close(fd);
}

PortResult Opened(int fd, uint32_t readTimeout, PortHandle* handleOut) {
  ReadTimeoutOf(fd)->store(readTimeout, std::memory_order_relaxed);
  *handleOut = HandleOf(fd);
  return kPortOk;
}

// glibc's tcsetattr reads the attributes back after each write to report
// framing the terminal dropped, a second system call per change. Callers
// here know what they changed and check it themselves, so where glibc's
// termios record begins with the kernel's, a bare TCSETS does.
bool WriteAttributes(int fd, const termios& attributes) {
#if defined(TCSETS) &&                                                   \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
     defined(__arm__) || defined(__riscv))
  int result;
  do {
    result = ioctl(fd, TCSETS, &attributes);
  } while (result != 0 && errno == EINTR);
  return result == 0;
#else
  return tcsetattr(fd, TCSANOW, &attributes) == 0;
#endif
}

// A pseudo-terminal, for one, keeps 8 bits without parity whatever it is
// told, and a repeated write whose only change it drops is refused; what
// counts is what the port holds afterwards.
bool ApplyAttributes(int fd, const termios& wanted) {
  if (!WriteAttributes(fd, wanted) && errno != EINVAL) return false;
  termios actual;
  return tcgetattr(fd, &actual) == 0 && AppliedApartFromFraming(wanted, actual);
}

struct ModemLines {
  bool present;  // false: the device has none (a pseudo-terminal)
  bool dtr;
  bool rts;
};

ModemLines ReadModemLines(int fd) {
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) return {false, false, false};
  return {true, (bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0};
}

void SetModemLines(int fd, const TerminalControl& control) {
  int raise = 0;
  int drop = 0;
  const auto sort = [&](ModemLine line, int bit) {
    if (line == ModemLine::kRaise) raise |= bit;
    if (line == ModemLine::kDrop) drop |= bit;
  };
  sort(control.dtr, TIOCM_DTR);
  sort(control.rts, TIOCM_RTS);
  // A port that refuses to move a line still carries data; nothing to undo.
  if (raise != 0) ioctl(fd, TIOCMBIS, &raise);
  if (drop != 0) ioctl(fd, TIOCMBIC, &drop);
}

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One read, on after a signal; -1 with errno as read left it.
ssize_t ReadOnce(int fd, uint8_t* buffer, uint32_t count) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool NothingToRead() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

PortResult ComOpenDevice(const char* name, const LineSettings& line,
                         uint16_t lineFlags, PortHandle* handleOut) {
  *handleOut = 0;
  DevicePathBuffer path;
  if (!DevicePath(name, path)) return kPortOpenFailed;
  const int fd = OpenDevice(path);
  if (fd < 0) return kPortOpenFailed;
  // A port whose time-out has no place would read without one.
  if (ReadTimeoutOf(fd) == nullptr) {
    close(fd);
    return kPortOpenFailed;
  }
  if (IsNullDeviceName(name)) return Opened(fd, 0, handleOut);
  if (!HoldExclusively(fd)) {
    close(fd);
    return kPortOpenFailed;
  }
  termios attributes;
  if (tcgetattr(fd, &attributes) != 0) {
    CloseHeld(fd);
    return kPortStateFailed;
  }
  if (lineFlags == 0) return Opened(fd, kOpenReadTimeout, handleOut);

  const ModemLines modem = ReadModemLines(fd);
  const uint32_t flags = ConfiguredDcbFlags(
      DcbFlagsFromTermios(attributes, modem.dtr, modem.rts), line, lineFlags);
  const TerminalControl control = TerminalControlFromDcbFlags(flags);
  termios wanted = attributes;
  if (!ConfigureTermios(line, control, &wanted) ||
      !ApplyAttributes(fd, wanted)) {
    CloseHeld(fd);
    return kPortConfigFailed;
  }
  if (modem.present) SetModemLines(fd, control);
  return Opened(fd, kOpenReadTimeout, handleOut);
}

PortResult ComClose(PortHandle handle) {
  // Linux releases the descriptor whatever close reports, except for one
  // that was not open; reporting anything else as a failure would leave the
  // caller holding a number the system may hand out again.
  const int fd = Descriptor(handle);
  // Before the number is free for another open.
  std::atomic<uint32_t>* readTimeout = ReadTimeoutOf(fd);
  if (readTimeout != nullptr) readTimeout->store(0, std::memory_order_relaxed);
  ioctl(fd, TIOCNXCL);  // fails harmlessly on the null device
  if (close(fd) != 0 && errno == EBADF) {
    return kPortSystemFailed;
  }
  return kPortOk;
}

uint32_t ComSetReadTimeout(PortHandle handle, uint32_t timeout) {
  std::atomic<uint32_t>* slot = ReadTimeoutOf(Descriptor(handle));
  if (slot == nullptr) return 0;
  const uint32_t inForce = slot->load(std::memory_order_relaxed);
  if (inForce != 0 && ReadTimeoutChanges(inForce, timeout)) {
    slot->store(timeout, std::memory_order_relaxed);
  }
  return inForce;
}

PortResult ComPurgeInput(PortHandle handle) {
  return tcflush(Descriptor(handle), TCIFLUSH) == 0 ? kPortOk
                                                    : kPortPurgeFailed;
}

PortResult ComWrite(PortHandle handle, const uint8_t* buffer, uint32_t count,
                    uint32_t* written) {
  const int fd = Descriptor(handle);
  uint32_t done = 0;
  bool failed = false;
  while (done < count) {
    const ssize_t n = write(fd, buffer + done, count - done);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The output queue is full: wait for room, as a write has no
      // time-out.
      pollfd waiter{fd, POLLOUT, 0};
      if (poll(&waiter, 1, -1) >= 0 || errno == EINTR) continue;
    }
    failed = true;
    break;
  }
  if (failed && done == 0) return kPortSystemFailed;
  if (written != nullptr) *written = done;
  return done == count ? kPortOk : kPortShortWrite;
}

PortResult ComRead(PortHandle handle, uint8_t* buffer, uint32_t count,
                   uint32_t* received) {
  return ComReadPaced(handle, ReadPace{0, false}, buffer, count, received);
}

namespace {

// After a read found the end of file: a terminal that was hung up has
// failed; the null device has nothing to read and says so at once.
bool HungUp(int fd) {
  pollfd probe{fd, POLLIN, 0};
  return poll(&probe, 1, 0) < 0 || (probe.revents & POLLHUP) != 0;
}

// A reply's start: waits up to `timeout` ms for its first byte (VMIN is 1:
// the terminal reports the port readable at the first byte), then on a
// paced line sleeps through the line time of the rest of `wanted` rather
// than waking once per byte, and takes in one read what has come. Sets
// *unfinished, with nothing read, when the wait ended early: a signal, or
// a wake-up without bytes.
PortResult AwaitReply(int fd, const ReadPace& pace, uint32_t timeout,
                      uint8_t* buffer, uint32_t wanted, uint32_t* got,
                      bool* unfinished) {
  *got = 0;
  *unfinished = false;
  pollfd waiter{fd, POLLIN, 0};
  const timespec span{static_cast<time_t>(timeout / 1000),
                      static_cast<long>(timeout % 1000) * 1'000'000};
  const int64_t began = MonotonicNanoseconds();
  const int ready = ppoll(&waiter, 1, &span, nullptr);
  if (ready < 0) {
    if (errno != EINTR) return kPortSystemFailed;
    *unfinished = true;
    return kPortOk;
  }
  // A paced line cannot bring a first byte sooner than one character time
  // after the request went out; one that came sooner is on a line that
  // delivers at once (a pseudo-terminal), where a sleep would only wait.
  const int64_t character = static_cast<int64_t>(pace.characterMicros) * 1'000;
  const bool paced =
      character > 0 && MonotonicNanoseconds() - began >= character;
  if (ready > 0 && paced && wanted > 1) {
    const int64_t rest =
        static_cast<int64_t>(wanted - 1) * pace.characterMicros * 1'000;
    const timespec sleep{static_cast<time_t>(rest / 1'000'000'000),
                         static_cast<long>(rest % 1'000'000'000)};
    if (ppoll(nullptr, 0, &sleep, nullptr) < 0 && errno != EINTR) {
      return kPortSystemFailed;
    }
  }
  // Also after a time-out: one read still takes what a terminal with another
  // VMIN held back.
  const ssize_t n = ReadOnce(fd, buffer, wanted);
  if (n > 0) {
    *got = static_cast<uint32_t>(n);
    return kPortOk;
  }
  if (n < 0) {
    if (!NothingToRead()) return kPortSystemFailed;
    *unfinished = ready > 0;
    return kPortOk;
  }
  return HungUp(fd) ? kPortSystemFailed : kPortOk;
}

}  // namespace

// The line time comes from the caller and the time-out from beside the
// descriptor, so a read makes no call but the reads and the waits the bytes
// need. A read for the start of a reply waits for its first byte and sleeps
// through the rest; a read of the rest takes what has arrived, then sleeps
// the line time of what is missing instead of waking once per byte.
PortResult ComReadPaced(PortHandle handle, const ReadPace& pace,
                        uint8_t* buffer, uint32_t count, uint32_t* received) {
  if (received != nullptr) *received = 0;
  const int fd = Descriptor(handle);
  // poll skips a negative descriptor and would wait out the time-out.
  if (fd < 0) return kPortSystemFailed;
  const uint32_t wanted = count & 0xFFFFu;
  const uint32_t timeout = ReadTimeoutInForce(fd);
  int64_t deadline = -1;  // set at the first wait: a read that needs none
                          // asks for no clock
  uint32_t got = 0;
  if (!pace.started && wanted > 0) {
    deadline =
        MonotonicNanoseconds() + static_cast<int64_t>(timeout) * 1'000'000;
    bool unfinished = false;
    const PortResult result =
        AwaitReply(fd, pace, timeout, buffer, wanted, &got, &unfinished);
    if (result != kPortOk) return result;
    // Nothing within the time-out, or the null device's end of file.
    if (got == 0 && !unfinished) return kPortOk;
  }
  bool slept = false;  // the last wait was a paced sleep
  while (got < wanted) {
    const ssize_t n = ReadOnce(fd, buffer + got, wanted - got);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      slept = false;
      continue;
    }
    if (n < 0 && !NothingToRead()) return kPortSystemFailed;
    if (n == 0) {
      if (HungUp(fd)) return kPortSystemFailed;
      break;
    }
    if (deadline < 0) {
      deadline =
          MonotonicNanoseconds() + static_cast<int64_t>(timeout) * 1'000'000;
    }
    const int64_t left = deadline - MonotonicNanoseconds();
    if (left <= 0) break;
    int64_t wait = left;
    // A sleep that brought nothing means the line has stopped: from then on
    // a wait ends with the next byte or the time-out.
    const bool pacedRest =
        (got > 0 || pace.started) && pace.characterMicros > 0 && !slept;
    slept = pacedRest;
    if (pacedRest) {
      wait = std::min<int64_t>(left, static_cast<int64_t>(wanted - got) *
                                         pace.characterMicros * 1'000);
    }
    pollfd waiter{fd, POLLIN, 0};
    const timespec span{static_cast<time_t>(wait / 1'000'000'000),
                        static_cast<long>(wait % 1'000'000'000)};
    // The rest of a paced reply is slept through: no descriptor to wake on.
    const int ready =
        ppoll(pacedRest ? nullptr : &waiter, pacedRest ? 0 : 1, &span, nullptr);
    if (ready < 0 && errno != EINTR) return kPortSystemFailed;
    if (ready == 0 && !pacedRest) {
      // The time-out passed: what arrived short of the count, if anything,
      // is part of the answer.
      const ssize_t last = ReadOnce(fd, buffer + got, wanted - got);
      if (last > 0) got += static_cast<uint32_t>(last);
      if (last < 0 && !NothingToRead()) return kPortSystemFailed;
      break;
    }
  }
  if (received != nullptr) *received = got;
  return kPortOk;
}

PortResult ComReadArrival(PortHandle handle, const ReadPace& pace,
                          uint8_t* buffer, uint32_t count, uint32_t* received) {
  if (received != nullptr) *received = 0;
  const int fd = Descriptor(handle);
  if (fd < 0) return kPortSystemFailed;
  const uint32_t wanted = count & 0xFFFFu;
  if (wanted == 0) return kPortOk;
  const uint32_t timeout = ReadTimeoutInForce(fd);
  uint32_t got = 0;
  bool unfinished = false;
  const PortResult result =
      AwaitReply(fd, pace, timeout, buffer, wanted, &got, &unfinished);
  if (result != kPortOk) return result;
  if (unfinished) {
    ReadPace first = pace;
    first.started = false;
    return ComReadPaced(handle, first, buffer, 1, received);
  }
  if (received != nullptr) *received = got;
  return kPortOk;
}

}  // namespace kavi

/*
 * Serves a pseudo-terminal as if it were a device on a serial line. A background thread reads
 * bytes, lets a frame scanner cut them into telegrams, has the controller answer each one and
 * queues the reply bytes with due times paced at the configured baud rate, writing each only once
 * it would have arrived on a real line. Start opens the terminal and the optional link and
 * launches Run; Stop wakes the thread through an eventfd, joins it and releases everything.
 * Counters and the failure text are shared with other threads under mutex_, and each change
 * notifies handled_ so the Wait methods can block on them.
 */
#include "r2600sim/simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace r2600sim {
namespace {

// At 9600 baud one character then takes 11 * 1,000,000,000 / 9600 = 1,145,833 ns, the pacing step
// for every byte.
constexpr int kBitsPerCharacter = 11;

// Adds one to the eventfd counter, which makes the descriptor readable and wakes any poll waiting
// on it.
void Signal(int fd) {
  const uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow.
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

}  // namespace

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)),
      controller_(options_.controller),
      faults_(options_.faults),
      scanner_(options_.frame_gap) {
  // Created once for all runs and signalled by Fail. If eventfd fails it stays -1, which Start
  // reports.
  done_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (options_.baud > 0) {
    char_time_ = std::chrono::nanoseconds(int64_t{kBitsPerCharacter} *
                                          1'000'000'000 / options_.baud);
  }
}

Simulator::~Simulator() {
  Stop();
  if (done_fd_ >= 0) close(done_fd_);
}

// error may be null. Start refuses a second start while the thread lives. On each failure it
// undoes what it has already opened, in reverse order.
bool Simulator::Start(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (thread_.joinable()) {
    *error = "the simulator is already running";
    return false;
  }
  if (done_fd_ < 0) {
    *error = "cannot create an event for the end of the simulator";
    return false;
  }
  uint64_t ended = 0;  // an earlier run's end, if any
  // Drains a failure signal left by an earlier run so it does not read as this run's end.
  [[maybe_unused]] const ssize_t n = read(done_fd_, &ended, sizeof ended);
  if (!pty_.Open(error)) return false;
  if (!options_.link.empty() &&
      !link_.Create(options_.link, pty_.path(), error)) {
    pty_.Close();
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *error = std::string("cannot create an event: ") + std::strerror(errno);
    link_.Remove();
    pty_.Close();
    return false;
  }
  {
    // Shared state is reset before the thread starts so waiters see only this run; serving_ true
    // lets WaitUntil block.
    std::lock_guard lock(mutex_);
    failure_.clear();
    counters_ = {};
    serving_ = true;
  }
  telegrams_ = 0;
  scanner_ = FrameScanner(options_.frame_gap);
  output_.clear();
  // The line is free from the start, so the first reply cannot be scheduled before it, and the
  // controller's clock starts at the same moment.
  started_ = Clock::now();
  line_free_ = started_;
  controller_.AdvanceTo(started_);
  thread_ = std::thread(&Simulator::Run, this);
  return true;
}

// Run returns as soon as wake_fd_ is readable. serving_ is cleared and waiters notified only after
// the join, so a WaitUntil caller returns instead of blocking forever once the thread is gone.
void Simulator::Stop() {
  if (!thread_.joinable()) return;
  Signal(wake_fd_);
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    serving_ = false;
  }
  handled_.notify_all();
  close(wake_fd_);
  wake_fd_ = -1;
  link_.Remove();
  pty_.Close();
}

// Turns false as soon as the thread records a failure, even though the thread stays joinable until
// Stop.
bool Simulator::Running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && failure_.empty();
}

TransportCounters Simulator::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::string Simulator::Failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

// Waits on the atomic telegrams_ directly with a timeout; true means count was reached in time.
bool Simulator::WaitForTelegrams(uint64_t count,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return handled_.wait_for(lock, timeout,
                           [&] { return telegrams_.load() >= count; });
}

// Untimed. Returns false if serving ends or a failure comes before count is reached.
bool Simulator::WaitForTelegrams(uint64_t count) {
  return WaitUntil(
      [count](const TransportCounters& c) { return c.telegrams >= count; });
}

// Also requires that every queued reply byte has been written or dropped.
bool Simulator::WaitForQuiet(uint64_t telegrams) {
  return WaitUntil([telegrams](const TransportCounters& c) {
    return c.telegrams >= telegrams && c.bytes_queued == 0;
  });
}

// Wakes on the condition, the end of serving or a failure, and returns the condition's value at
// that moment, so false means the run ended first.
bool Simulator::WaitUntil(
    const std::function<bool(const TransportCounters&)>& condition) {
  std::unique_lock lock(mutex_);
  handled_.wait(lock, [&] {
    return condition(counters_) || !serving_ || !failure_.empty();
  });
  return condition(counters_);
}

void Simulator::SetReplyHook(ReplyHook hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

void Simulator::Fail(const std::string& what) {
  {
    std::lock_guard lock(mutex_);
    failure_ = what;
  }
  handled_.notify_all();
  Signal(done_fd_);
}

// Copies the thread's own telegram count and queue length into counters_ under the lock, so
// waiters see the two values together.
void Simulator::Changed() {
  {
    std::lock_guard lock(mutex_);
    counters_.telegrams = telegrams_.load();
    counters_.bytes_queued = output_.size();
  }
  handled_.notify_all();
}

void Simulator::Trace(Clock::time_point now, const std::string& text) {
  if (!options_.trace) return;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.3f ", seconds);
  options_.trace(stamp + text);
}

// Bytes go back to back after both earliest and the previous reply's last byte. Example:
// char_time_ 1 ms, line_free_ 10 ms, earliest 5 ms: three bytes fall due at 11, 12 and 13 ms, and
// line_free_ becomes 13 ms.
void Simulator::Schedule(const Bytes& bytes, Clock::time_point earliest) {
  Clock::time_point at = std::max(earliest, line_free_);
  for (uint8_t b : bytes) {
    // A byte has arrived once its stop bit is through.
    at += char_time_;
    output_.push_back({at, b});
  }
  line_free_ = at;
}

// A set hook replaces the fault injector and receives the whole outcome. Holding hook_mutex_ keeps
// SetReplyHook from swapping it during the call.
Injected Simulator::Shape(const Bytes& request, Outcome outcome) {
  std::lock_guard lock(hook_mutex_);
  if (hook_) return hook_(request, outcome);
  return faults_.Apply(std::move(outcome.reply));
}

void Simulator::Serve(const Bytes& frame, Clock::time_point now) {
  // With answer_only_at set, a telegram that arrives while the line's speed or stop bits differ is
  // counted but not answered.
  if (options_.answer_only_at) {
    const std::optional<PtyLine> line = pty_.Line();
    if (line != options_.answer_only_at) {
      if (options_.trace) {
        Trace(now, "rx " + Hex(frame) + "  not understood: the line is at " +
                       (line ? std::to_string(line->baud) : "?") + " baud, " +
                       (line && line->two_stop_bits ? "2" : "1") +
                       " stop bits");
      }
      ++telegrams_;
      Changed();
      return;
    }
  }
  // The controller's clock moves to the arrival time before it handles the telegram.
  controller_.AdvanceTo(now);
  Outcome outcome = controller_.Handle(frame);
  if (options_.trace) Trace(now, "rx " + Hex(frame) + "  " + Describe(outcome));
  if (!outcome.reply.empty()) {
    Injected sent = Shape(frame, std::move(outcome));
    // On a real line the request takes its time to arrive.
    const auto request_time = char_time_ * static_cast<int64_t>(frame.size());
    Schedule(sent.bytes, now + request_time + options_.turnaround + sent.delay);
    if (options_.trace) {
      std::string line =
          sent.bytes.empty() ? "tx (nothing)" : "tx " + Hex(sent.bytes);
      if (sent.kind != FaultKind::kNone) {
        line +=
            "  fault " + std::string(FaultName(sent.kind)) + ": " + sent.detail;
      }
      Trace(now, line);
    }
  }
  // Each frame counts as a telegram, whether it was answered or not.
  ++telegrams_;
  Changed();
}

// Writes every due byte in chunks of up to 256 and loops until none is due. It returns false only
// after calling Fail.
bool Simulator::Flush(Clock::time_point now) {
  std::array<uint8_t, 256> chunk;
  while (!output_.empty() && output_.front().due <= now) {
    size_t n = 0;
    while (n < chunk.size() && n < output_.size() && output_[n].due <= now) {
      chunk[n] = output_[n].byte;
      ++n;
    }
    ssize_t written = write(pty_.master(), chunk.data(), n);
    if (written < 0 && errno == EINTR) continue;
    bool lost = false;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nobody reads the other side and its queue is full. On a line
      // these bytes would be lost, so they are here too: the simulator
      // never stalls on a client.
      written = static_cast<ssize_t>(n);
      lost = true;
    } else if (written < 0) {
      Fail(std::string("writing to the terminal failed: ") +
           std::strerror(errno));
      return false;
    }
    // After a partial write only the written bytes leave the queue, and the loop tries the rest at
    // once.
    output_.erase(output_.begin(), output_.begin() + written);
    {
      std::lock_guard lock(mutex_);
      (lost ? counters_.bytes_lost : counters_.bytes_out) +=
          static_cast<uint64_t>(written);
    }
    Changed();
  }
  return true;
}

void Simulator::Run() {
  std::array<uint8_t, 512> buffer;
  while (true) {
    Clock::time_point now = Clock::now();
    if (!Flush(now)) return;

    // The timeout is the wait until the next due byte, or none when the queue is empty, so a reply
    // goes out on time even with no input.
    pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    timespec ts{};
    timespec* wait_for = nullptr;  // nothing to send: wait for input
    if (!output_.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::max(Clock::duration::zero(), output_.front().due - now));
      ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
      wait_for = &ts;
    }
    const int ready = ppoll(fds, 2, wait_for, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("waiting for the terminal failed: ") +
           std::strerror(errno));
      return;
    }
    // The wake event is checked before input, so Stop wins even when input is pending.
    if (fds[1].revents != 0) return;  // Stop()
    // POLLHUP and POLLERR fall through to read, which then reports the closed or failed terminal
    // through Fail.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    // The master is non-blocking, so this loop drains it until EAGAIN.
    while (true) {
      const ssize_t n = read(pty_.master(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        Fail(n == 0 ? std::string("the terminal was closed")
                    : std::string("reading the terminal failed: ") +
                          std::strerror(errno));
        return;
      }
      now = Clock::now();
      // The gap models a controller that drops a telegram interrupted by a
      // pause. A frozen process is a test's fixed state, where a telegram
      // the host's scheduler split must still arrive: a station-FF write
      // has no reply, so nothing would ever repeat it.
      scanner_.SetGap(controller_.Frozen() ? std::chrono::milliseconds(0)
                                           : options_.frame_gap);
      // The before and after copies give the trace only what this read added.
      const ScannerCounters before = scanner_.Counters();
      const auto frames =
          scanner_.Push(std::span(buffer.data(), static_cast<size_t>(n)), now);
      const ScannerCounters& after = scanner_.Counters();
      {
        std::lock_guard lock(mutex_);
        counters_.bytes_in += static_cast<uint64_t>(n);
        counters_.scanner = after;
      }
      handled_.notify_all();
      if (options_.trace &&
          (after.noise != before.noise || after.damaged != before.damaged ||
           after.stale != before.stale)) {
        char line[128];
        std::snprintf(
            line, sizeof line,
            "rx skipped: %llu noise bytes, %llu damaged starts, "
            "%llu stale telegrams",
            static_cast<unsigned long long>(after.noise - before.noise),
            static_cast<unsigned long long>(after.damaged - before.damaged),
            static_cast<unsigned long long>(after.stale - before.stale));
        Trace(now, line);
      }
      // Every frame from one read gets the same arrival time.
      for (const Bytes& frame : frames) Serve(frame, now);
    }
  }
}

}  // namespace r2600sim

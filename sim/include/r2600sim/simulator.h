// The controllers on a pseudo-terminal, served by a thread of their own:
// start it, give the driver Port(), check what the driver got against
// controller(), stop it. Several may run in one process.
#ifndef R2600SIM_SIMULATOR_H
#define R2600SIM_SIMULATOR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "r2600sim/controller.h"
#include "r2600sim/faults.h"
#include "r2600sim/frame_scanner.h"
#include "r2600sim/pty.h"

namespace r2600sim {

struct SimulatorOptions {
  ControllerOptions controller;
  FaultOptions faults;
  // Paces replies as a line at this speed would, 11 bits per character
  // (start, 8 data, parity, stop). 0: as fast as the pseudo-terminal goes.
  uint32_t baud = 0;
  // Answer only while the driver has the line at this setting: a
  // controller at another one hears nothing it understands. Of a
  // pseudo-terminal's settings only the rate and the stop bits can be
  // compared (see PtyLine). Empty: any setting.
  std::optional<PtyLine> answer_only_at;
  // The controller's think time before each reply.
  std::chrono::milliseconds turnaround{0};
  // See FrameScanner. Applies only while the process model runs.
  std::chrono::milliseconds frame_gap{100};
  // Also make this path a symbolic link to the port. Empty: none.
  std::string link;
  // One line per event (request, reply, fault, noise), called from the
  // simulator's thread.
  std::function<void(const std::string&)> trace;
};

struct TransportCounters {
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  // Reply bytes lost because nobody read the other side.
  uint64_t bytes_lost = 0;
  ScannerCounters scanner;
  // Telegrams handled since Start (valid or not, for any station).
  uint64_t telegrams = 0;
  // Reply bytes scheduled but not yet on the line.
  uint64_t bytes_queued = 0;
};

// Decides what goes on the line for one reply: called from the serving
// thread with the request as received and the controller's outcome (the
// clean reply in outcome.reply). Return the reply unchanged, replaced,
// corrupted or cut (Injected::bytes, empty: nothing at all) and how late
// it leaves (Injected::delay); kind and detail go to the trace.
using ReplyHook = std::function<Injected(std::span<const uint8_t> request,
                                         const Outcome& outcome)>;

class Simulator {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pseudo-terminal (and the link) and starts serving.
  bool Start(std::string* error = nullptr);
  // Stops serving, closes the terminal and removes the link. Idempotent.
  void Stop();
  bool Running() const;

  // The path to give the driver, e.g. /dev/pts/3; empty when stopped.
  const std::string& Port() const { return pty_.path(); }
  const std::string& Link() const { return link_.path(); }

  Controller& controller() { return controller_; }
  FaultInjector& faults() { return faults_; }

  TransportCounters Counters() const;
  // Telegrams handled since Start (valid or not, for any station).
  uint64_t Telegrams() const { return telegrams_.load(); }
  // Waits until at least `count` telegrams have been handled.
  bool WaitForTelegrams(uint64_t count, std::chrono::milliseconds timeout);
  // The waits below have no deadline of their own: they end when the
  // condition holds (true) or when the simulator stops or fails (false).
  bool WaitForTelegrams(uint64_t count);
  // `condition` is called with the counters each time they change, under
  // the simulator's lock: it must not call back into the simulator.
  bool WaitUntil(
      const std::function<bool(const TransportCounters&)>& condition);
  // Every request sent so far handled and every reply written (or lost).
  bool WaitForQuiet(uint64_t telegrams);

  // Replaces the fault injector for the replies that follow; an empty
  // hook gives them back to it. The hook runs on the serving thread and
  // may call controller() and faults(), nothing else of the simulator.
  void SetReplyHook(ReplyHook hook);

  // Readable once the serving thread has ended on its own (a failure).
  int DoneFd() const { return done_fd_; }
  std::string Failure() const;

 private:
  struct Pending {
    Clock::time_point due;
    uint8_t byte;
  };

  void Run();
  void Serve(const Bytes& frame, Clock::time_point now);
  void Schedule(const Bytes& bytes, Clock::time_point earliest);
  // Writes the bytes that are due; false on a failure of the terminal.
  bool Flush(Clock::time_point now);
  void Trace(Clock::time_point now, const std::string& text);
  void Fail(const std::string& what);
  Injected Shape(const Bytes& request, Outcome outcome);
  // Publishes counters changed by the serving thread and wakes waiters.
  void Changed();

  SimulatorOptions options_;
  Controller controller_;
  FaultInjector faults_;
  Pty pty_;
  PtyLink link_;
  std::thread thread_;
  int wake_fd_ = -1;
  int done_fd_ = -1;
  Clock::time_point started_;
  std::chrono::nanoseconds char_time_{0};

  // Owned by the serving thread while it runs.
  FrameScanner scanner_;
  std::deque<Pending> output_;
  Clock::time_point line_free_;

  mutable std::mutex mutex_;
  std::condition_variable handled_;
  TransportCounters counters_;
  std::string failure_;
  bool serving_ = false;
  std::atomic<uint64_t> telegrams_{0};

  // Held while the hook runs, so that a new one never races a call.
  std::mutex hook_mutex_;
  ReplyHook hook_;
};

}  // namespace r2600sim

#endif  // R2600SIM_SIMULATOR_H

// Both ends in the test process: each line a pseudo-terminal pair, the port
// opened by its name under /dev/.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "line_rig.h"
#include "pty_pair.h"

namespace kavi::testing {
namespace {

// The far end's delayed sends of one line, in the order they were asked
// for: one thread, so a later chunk never overtakes an earlier one.
class LineSender {
 public:
  explicit LineSender(PtyPair* pair)
      : pair_(pair), thread_([this] { Run(); }) {}
  ~LineSender() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void Queue(const Bytes& bytes, int delayMs) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(
          {Clock::now() + std::chrono::milliseconds(delayMs), bytes});
    }
    changed_.notify_all();
  }

  // Returns once every queued chunk is on the line.
  void Drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !sending_; });
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    Bytes bytes;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped with nothing left to send
      // The delay is what the test asked for; queued chunks are still sent
      // when the rig goes away, as the test expects them on the line.
      while (Clock::now() < queue_.front().due) {
        changed_.wait_until(lock, queue_.front().due);
      }
      const Bytes bytes = std::move(queue_.front().bytes);
      queue_.pop_front();
      sending_ = true;
      lock.unlock();
      pair_->Send(bytes);
      lock.lock();
      sending_ = false;
      changed_.notify_all();
    }
  }

  PtyPair* pair_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  bool sending_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

class PtyRig : public LineRig {
 public:
  PtyRig() {
    for (int line = 0; line < 2; ++line) {
      pairs_[line] = std::make_unique<PtyPair>();
      senders_[line] = std::make_unique<LineSender>(pairs_[line].get());
    }
  }
  ~PtyRig() override { DrainSenders(); }

  bool ok() const { return pairs_[0]->ok() && pairs_[1]->ok(); }

  std::string PortName(int line) override {
    return pairs_[line]->relativeName();
  }
  std::string MissingPortName() override { return "ttyKAVIROS"; }

  void Send(int line, const Bytes& bytes, int delayMs) override {
    if (delayMs <= 0) {
      EXPECT_TRUE(pairs_[line]->Send(bytes));
      return;
    }
    senders_[line]->Queue(bytes, delayMs);
  }

  Bytes Receive(int line, std::size_t count, int waitMs) override {
    return pairs_[line]->Receive(count, waitMs);
  }

  void ResetLine(int line) override {
    DrainSenders();
    pairs_[line]->Reset();
  }

  bool HandleIsOpen(PortHandle handle) override {
    const uint32_t fd = handle - 1u;
    return handle != 0 && fd <= INT32_MAX &&
           fcntl(static_cast<int>(fd), F_GETFD) != -1;
  }

  int OpenHandleCount() override {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
  }

 private:
  void DrainSenders() {
    for (auto& sender : senders_) sender->Drain();
  }

  std::unique_ptr<PtyPair> pairs_[2];
  std::unique_ptr<LineSender> senders_[2];  // after the pairs they send on
};

}  // namespace

LineRig& Rig() {
  static PtyRig rig;
  EXPECT_TRUE(rig.ok()) << "no pseudo-terminals on this machine";
  return rig;
}

}  // namespace kavi::testing

// The journal of every value the lines publish: each gets a seq (64 bits,
// growing across restarts), is kept until the broker has acknowledged it,
// and is sent again after a reconnect when it was not. Records are
// committed to SQLite on a thread of the journal's own, grouped at most
// every 250 ms, each commit synced; a line's hand-off only queues.
//
// The rules live here: seq, the delivery mark, the bounds (max_mb,
// max_age_h; the oldest go first, counted), the replay's order (seq) and
// pace (replay_pacer.h). The profiles only render what it hands them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line/publish_policy.h"
#include "store/journal_file.h"
#include "store/replay_pacer.h"
#include "store/stored_value.h"

namespace gateway::store {

class Journal {
 public:
  struct Options {
    std::string path;
    uint64_t maxBytes = 256ull << 20;
    std::chrono::hours maxAge{168};
    int64_t replayPerS = 200;
  };
  // Opens the file, recovering what a damaged one holds; null only when no
  // journal can be kept at `path` (said in the log): the gateway then runs
  // without one.
  static std::unique_ptr<Journal> Open(const Options& options);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // A value the publish policy let out: its seq. The same sample handed
  // out again (a republish) keeps the seq it had. Never waits on the disk.
  uint64_t Record(const std::string& line, const std::string& variable,
                  const std::string& unit, const Sample& sample,
                  Quality quality);
  // The broker has it: it is not sent again.
  void Delivered(uint64_t seq);

  // Sends one stored value; `delivered` when the broker has it. False
  // when it could not be sent (the connection is gone): the replay stops.
  using Send = std::function<bool(const StoredValue& value,
                                  std::function<void()> delivered)>;
  // The profile that renders history. Detach: no send runs when it
  // returns, so the profile may go.
  void Attach(Send send);
  void Detach();
  // A new session may take history: what was recorded before this moment
  // and is not delivered goes to the attached send, oldest first, paced.
  // Never waits, so a profile may call it under its own lock.
  void StartReplay();
  // The session ended; a replay in progress stops (without waiting).
  void StopReplay();

  StoreStats Stats() const;
  // Waits until what was recorded and delivered so far is committed (for
  // tests and the bench).
  void Flush();

 private:
  struct Pending {
    StoredValue value;
  };
  struct Last {
    WallClock::time_point attemptAt;
    std::optional<int64_t> raw;
    Quality quality;
    std::string error;
    uint64_t seq;
  };

  Journal(std::unique_ptr<JournalFile> file, const Options& options,
          uint64_t corrupt);
  void Run();
  // Returns the syncs it cost.
  int CommitNow();
  // The values it dropped at the bounds.
  int64_t Evict();
  void ReplaySome(SteadyPoint now);
  void UpdateStats();

  Options options_;
  std::unique_ptr<JournalFile> file_;  // the thread's alone
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t next_ = 1;
  std::deque<Pending> pending_;
  std::vector<uint64_t> delivered_;
  std::map<std::string, Last> last_;  // per line/variable
  uint64_t flushAsked_ = 0;
  uint64_t flushDone_ = 0;
  std::condition_variable flushed_;
  // The replay: the session's generation, what it may take, where it is.
  uint64_t generation_ = 0;
  bool replaying_ = false;
  bool replayStarted_ = false;
  uint64_t boundary_ = 0;
  uint64_t cursor_ = 0;  // the last seq this session sent
  size_t inFlight_ = 0;
  bool acked_ = false;  // room in a full window: the thread looks again
  StoreStats stats_;
  uint64_t rows_ = 0;  // committed and waiting, as of the last commit
  // For the closing line of the log, which the bench reads.
  uint64_t recorded_ = 0;
  uint64_t syncs_ = 0;
  SteadyPoint opened_ = std::chrono::steady_clock::now();
  WallClock::time_point evictionSaid_{};
  uint64_t evictedSaid_ = 0;

  // Held by the thread while it sends, and by Detach.
  std::mutex sendMutex_;
  Send send_;

  ReplayPacer pacer_;
};

}  // namespace gateway::store

#include "store/journal.h"

#include <pthread.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "store/record_codec.h"

namespace gateway::store {
namespace {

constexpr auto kCommitEvery = std::chrono::milliseconds(250);
// Seqs promised ahead on disk, so that a crash between two commits never
// hands a seq out twice; a restart goes on above them.
constexpr uint64_t kLeaseBlock = 1 << 20;
// Values waiting for the disk while it is slow or full; beyond, the
// oldest go, counted as evicted.
constexpr size_t kMaxPending = 100000;
// History sent and not yet acknowledged: enough for the pace across a
// round trip of tens of milliseconds, and half the link's in-flight slots
// (mqtt_link.cpp), so that the other half stays free for live values.
constexpr size_t kReplayWindow = 50;
// The log is moved into the file past this many pages (8 MB at 4 KiB).
constexpr int kCheckpointPages = 2048;
// A checkpoint syncs the log and the file besides the commit's sync.
constexpr int kCheckpointSyncs = 2;
constexpr auto kEvictionSaidEvery = std::chrono::minutes(1);

std::string KeyOf(const std::string& line, const std::string& variable) {
  return line + '\n' + variable;
}

}  // namespace

std::unique_ptr<Journal> Journal::Open(const Options& options) {
  JournalFile::Opening opening;
  std::string why;
  auto file = JournalFile::Open(options.path, opening, why);
  if (!file) {
    Log(Level::kError, "store: no journal at " + options.path + ": " + why +
                           "; values are not kept while the broker is away");
    return nullptr;
  }
  return std::unique_ptr<Journal>(
      new Journal(std::move(file), options, opening.lost));
}

Journal::Journal(std::unique_ptr<JournalFile> file, const Options& options,
                 uint64_t corrupt)
    : options_(options),
      file_(std::move(file)),
      pacer_(options.replayPerS, kReplayWindow) {
  // A new journal starts from the clock, so that its seqs are above those
  // of one that was lost; an old one goes on above its promise.
  next_ = file_->Lease() > 0
              ? file_->Lease() + 1
              : static_cast<uint64_t>(MicrosOf(WallClock::now()));
  file_->SetLease(next_ + kLeaseBlock);
  rows_ = file_->Rows();
  stats_.corrupt = corrupt;
  UpdateStats();
  Log(Level::kInfo, "store: journal " + options_.path + ", " +
                        std::to_string(rows_) +
                        " values waiting for the broker; seq goes on from " +
                        std::to_string(next_));
  thread_ = std::thread([this] { Run(); });
}

Journal::~Journal() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t Journal::Record(const std::string& line, const std::string& variable,
                         const std::string& unit, const Sample& sample,
                         Quality quality) {
  std::lock_guard lock(mutex_);
  Last& last = last_[KeyOf(line, variable)];
  if (last.seq != 0 && last.attemptAt == sample.attemptAt &&
      last.raw == sample.raw && last.quality == quality &&
      last.error == sample.error) {
    return last.seq;
  }
  const uint64_t seq = next_++;
  ++recorded_;
  last = {sample.attemptAt, sample.raw, quality, sample.error, seq};
  pending_.push_back({StoredValue{seq, line, variable, unit, sample, quality}});
  if (pending_.size() > kMaxPending) {
    pending_.pop_front();
    ++stats_.evicted;
  }
  return seq;
}

void Journal::Delivered(uint64_t seq) {
  std::lock_guard lock(mutex_);
  delivered_.push_back(seq);
}

void Journal::Attach(Send send) {
  std::lock_guard lock(sendMutex_);
  send_ = std::move(send);
}

void Journal::Detach() {
  StopReplay();
  std::lock_guard lock(sendMutex_);
  send_ = {};
}

void Journal::StartReplay() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    replaying_ = true;
    replayStarted_ = true;
    boundary_ = next_;
    cursor_ = 0;
    inFlight_ = 0;
  }
  wake_.notify_all();
}

void Journal::StopReplay() {
  std::lock_guard lock(mutex_);
  ++generation_;
  replaying_ = false;
  inFlight_ = 0;
}

StoreStats Journal::Stats() const {
  std::lock_guard lock(mutex_);
  StoreStats stats = stats_;
  stats.values = rows_ + pending_.size();
  return stats;
}

void Journal::Flush() {
  std::unique_lock lock(mutex_);
  const uint64_t asked = ++flushAsked_;
  wake_.notify_all();
  flushed_.wait(lock, [&] { return flushDone_ >= asked || stop_; });
}

void Journal::Run() {
  // Its CPU time apart from the lines', for the bench.
  pthread_setname_np(pthread_self(), "journal");
  auto nextCommit = std::chrono::steady_clock::now() + kCommitEvery;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    SteadyPoint wakeAt = nextCommit;
    if (replaying_ && inFlight_ < kReplayWindow) {
      wakeAt =
          std::min(wakeAt, pacer_.NextAt(std::chrono::steady_clock::now()));
    }
    wake_.wait_until(lock, wakeAt, [&] {
      return stop_ || flushAsked_ > flushDone_ || replayStarted_ ||
             std::exchange(acked_, false);
    });
    if (stop_) break;
    const uint64_t asked = flushAsked_;
    const bool started = std::exchange(replayStarted_, false);
    lock.unlock();
    auto now = std::chrono::steady_clock::now();
    // A replay starts from the disk: what it may take is all there.
    if (asked > flushDone_ || started || now >= nextCommit) {
      const int syncs = CommitNow();
      syncs_ += static_cast<uint64_t>(syncs);
      // The syncs of a checkpoint take the place of later commits, so
      // that the disk sees at most four a second.
      nextCommit = now + kCommitEvery * std::max(syncs, 1);
      if (asked > flushDone_) {
        std::lock_guard done(mutex_);
        flushDone_ = asked;
        flushed_.notify_all();
      }
    }
    if (started) pacer_.Start(now);
    ReplaySome(std::chrono::steady_clock::now());
    lock.lock();
  }
  lock.unlock();
  syncs_ += static_cast<uint64_t>(CommitNow());
  std::lock_guard done(mutex_);
  flushDone_ = flushAsked_;
  flushed_.notify_all();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_)
          .count();
  Log(Level::kInfo, "store: closed with " +
                        std::to_string(rows_ + pending_.size()) +
                        " values waiting; " + std::to_string(recorded_) +
                        " values recorded and " + std::to_string(syncs_) +
                        " syncs in " + std::to_string(seconds) + " s");
}

int Journal::CommitNow() {
  std::deque<Pending> pending;
  std::vector<uint64_t> delivered;
  uint64_t next = 0;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
    delivered.swap(delivered_);
    next = next_;
  }
  const bool leaseDue = next + kLeaseBlock / 2 > file_->Lease();
  const bool anything = !pending.empty() || !delivered.empty() || leaseDue;
  if (!anything && rows_ == 0) return 0;
  // Values acknowledged before they reached the disk never go there; a
  // commit that changed nothing costs no sync.
  std::unordered_set<uint64_t> acked(delivered.begin(), delivered.end());
  bool changed = leaseDue;
  bool ok = file_->Begin();
  for (const Pending& p : pending) {
    if (!ok) break;
    if (acked.erase(p.value.seq) > 0) continue;
    ok = file_->Insert(p.value.seq, MicrosOf(p.value.sample.attemptAt),
                       EncodeValue(p.value));
    changed = true;
  }
  for (const uint64_t seq : acked) {
    if (ok && file_->Delete(seq) > 0) changed = true;
  }
  if (ok && leaseDue) ok = file_->SetLease(next + kLeaseBlock);
  if (ok && Evict() > 0) changed = true;
  if (ok && changed) ok = file_->SaveRows();
  ok = ok && file_->Commit();
  if (!ok) {
    // Kept for the next commit, as far as memory allows.
    file_->Rollback();
    std::lock_guard lock(mutex_);
    for (auto p = pending.rbegin(); p != pending.rend(); ++p) {
      if (pending_.size() >= kMaxPending) {
        ++stats_.evicted;
        continue;
      }
      pending_.push_front(std::move(*p));
    }
    delivered_.insert(delivered_.end(), delivered.begin(), delivered.end());
    return 1;
  }
  int syncs = changed ? 1 : 0;
  if (file_->WalPages() > kCheckpointPages && file_->Checkpoint()) {
    syncs += kCheckpointSyncs;
  }
  UpdateStats();
  return syncs;
}

int64_t Journal::Evict() {
  const int64_t cutoff = MicrosOf(
      WallClock::now() -
      std::chrono::duration_cast<WallClock::duration>(options_.maxAge));
  int64_t gone = file_->EvictOlderThan(cutoff);
  const uint64_t used = file_->UsedBytes();
  if (used > options_.maxBytes && file_->Rows() > 0) {
    // A tenth below the bound, so that eviction comes in steps.
    const double over = static_cast<double>(used) -
                        0.9 * static_cast<double>(options_.maxBytes);
    const auto count = static_cast<int64_t>(
        static_cast<double>(file_->Rows()) * over / static_cast<double>(used) +
        1);
    gone += file_->EvictOldest(count);
  }
  if (gone <= 0) return 0;
  std::lock_guard lock(mutex_);
  stats_.evicted += static_cast<uint64_t>(gone);
  const auto now = WallClock::now();
  if (now - evictionSaid_ >= kEvictionSaidEvery) {
    Log(Level::kWarning,
        "store: the journal is at its bound (max_mb " +
            std::to_string(options_.maxBytes >> 20) + ", max_age_h " +
            std::to_string(options_.maxAge.count()) +
            "): " + std::to_string(stats_.evicted - evictedSaid_) +
            " of the oldest values evicted before delivery, " +
            std::to_string(stats_.evicted) + " in all");
    evictionSaid_ = now;
    evictedSaid_ = stats_.evicted;
  }
  return gone;
}

void Journal::ReplaySome(SteadyPoint now) {
  uint64_t generation = 0;
  uint64_t boundary = 0;
  uint64_t cursor = 0;
  size_t allowed = 0;
  {
    std::lock_guard lock(mutex_);
    // A replay that just began waits for the commit of what it may take.
    if (!replaying_ || replayStarted_) return;
    generation = generation_;
    boundary = boundary_;
    cursor = cursor_;
    allowed = pacer_.Allowed(now, inFlight_);
  }
  if (allowed == 0) return;
  uint64_t bad = 0;
  const std::vector<JournalFile::Row> rows =
      file_->After(cursor, boundary, allowed, bad);
  if (bad > 0) {
    Log(Level::kWarning, "store: " + std::to_string(bad) +
                             " damaged records dropped from the journal");
  }
  if (rows.empty()) {
    std::lock_guard lock(mutex_);
    stats_.corrupt += bad;
    if (generation == generation_ && replaying_) {
      replaying_ = false;
      Log(Level::kInfo, "store: history sent again, up to seq " +
                            std::to_string(boundary - 1));
    }
    return;
  }
  std::lock_guard sending(sendMutex_);
  for (const JournalFile::Row& row : rows) {
    const std::optional<StoredValue> value = DecodeValue(row.seq, row.body);
    {
      std::lock_guard lock(mutex_);
      stats_.corrupt += std::exchange(bad, 0);
      // A newer session's replay goes on from the start.
      if (generation != generation_) return;
      if (!replaying_ || !send_) {
        replaying_ = false;
        return;
      }
      cursor_ = row.seq;
      if (!value) continue;  // checked by After; a race with the disk
      ++inFlight_;
    }
    const uint64_t seq = row.seq;
    const bool sent = send_(*value, [this, generation, seq] {
      std::lock_guard lock(mutex_);
      delivered_.push_back(seq);
      if (generation == generation_ && inFlight_ > 0) {
        acked_ = inFlight_-- == kReplayWindow;
      }
      wake_.notify_all();
    });
    std::lock_guard lock(mutex_);
    if (!sent) {
      // The connection is gone; the next session begins again.
      if (generation == generation_) {
        replaying_ = false;
        if (inFlight_ > 0) --inFlight_;
      }
      return;
    }
    pacer_.Sent(1);
    ++stats_.replayed;
  }
}

void Journal::UpdateStats() {
  const uint64_t bytes = file_->FileBytes();
  const std::optional<int64_t> oldest = file_->OldestAtUs();
  const uint64_t rows = file_->Rows();
  std::lock_guard lock(mutex_);
  stats_.bytes = bytes;
  rows_ = rows;
  const int64_t nowUs = MicrosOf(WallClock::now());
  // Values still in memory are younger than any on disk.
  if (oldest) {
    stats_.oldestAgeS = static_cast<double>(nowUs - *oldest) / 1e6;
  } else if (!pending_.empty()) {
    stats_.oldestAgeS =
        static_cast<double>(nowUs -
                            MicrosOf(pending_.front().value.sample.attemptAt)) /
        1e6;
  } else {
    stats_.oldestAgeS = 0;
  }
}

}  // namespace gateway::store

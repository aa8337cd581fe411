// The journal without a broker: seq across restarts, what a kill leaves,
// damaged files, the bounds, and the replay's pace on an injected clock.
#include "store/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "harness.h"
#include "store/journal_file.h"
#include "store/record_codec.h"
#include "store/replay_pacer.h"

namespace gateway::store {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

const WallClock::time_point kBase = WallClock::now() - std::chrono::hours(1);

Sample SampleOf(int64_t i) {
  Sample s;
  s.raw = i;
  s.value = static_cast<double>(i) / 10;
  s.lastOk = true;
  s.attemptAt = kBase + std::chrono::milliseconds(i);
  s.goodAt = s.attemptAt;
  return s;
}

Journal::Options OptionsAt(const std::string& path) {
  Journal::Options options;
  options.path = path;
  return options;
}

// Records `count` values of line1/v; their seqs.
std::vector<uint64_t> Fill(Journal& journal, int64_t count, int64_t from = 0) {
  std::vector<uint64_t> seqs;
  for (int64_t i = from; i < from + count; ++i) {
    seqs.push_back(
        journal.Record("line1", "v", "degC", SampleOf(i), Quality::kGood));
  }
  return seqs;
}

// Everything the file holds, in seq order, after its opening's recovery.
std::vector<StoredValue> Contents(const std::string& path,
                                  JournalFile::Opening* opening = nullptr) {
  JournalFile::Opening ignored;
  std::string why;
  auto file = JournalFile::Open(path, opening ? *opening : ignored, why);
  EXPECT_TRUE(file) << why;
  std::vector<StoredValue> values;
  if (!file) return values;
  uint64_t bad = 0;
  for (const auto& row : file->After(0, UINT64_MAX >> 1, 1 << 30, bad)) {
    values.push_back(*DecodeValue(row.seq, row.body));
  }
  return values;
}

TEST(Journal, SeqGrowsAcrossRestartsAndRepublishKeepsItsSeq) {
  TempDir dir;
  const std::string path = dir.path() + "/j.sqlite";
  uint64_t last = 0;
  {
    auto journal = Journal::Open(OptionsAt(path));
    ASSERT_TRUE(journal);
    const auto seqs = Fill(*journal, 3);
    EXPECT_LT(seqs[0], seqs[1]);
    EXPECT_LT(seqs[1], seqs[2]);
    // The same sample handed out again is the same value.
    EXPECT_EQ(
        journal->Record("line1", "v", "degC", SampleOf(2), Quality::kGood),
        seqs[2]);
    // ... but not with another quality.
    EXPECT_GT(
        journal->Record("line1", "v", "degC", SampleOf(2), Quality::kStale),
        seqs[2]);
    last = journal->Record("line1", "v", "degC", SampleOf(3), Quality::kGood);
    journal->Delivered(seqs[0]);
    journal->Flush();
    EXPECT_EQ(journal->Stats().values, 4u);
  }
  const auto kept = Contents(path);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.back().seq, last);
  EXPECT_EQ(kept.back().sample.raw, 3);
  auto journal = Journal::Open(OptionsAt(path));
  ASSERT_TRUE(journal);
  EXPECT_GT(Fill(*journal, 1, 10)[0], last);
}

// A process killed between commits leaves the files as they are now: a
// copy of them taken while the journal runs is what the next start finds.
TEST(Journal, WhatWasCommittedOutlivesAKill) {
  TempDir dir;
  const std::string path = dir.path() + "/j.sqlite";
  const std::string copy = dir.path() + "/killed.sqlite";
  auto journal = Journal::Open(OptionsAt(path));
  ASSERT_TRUE(journal);
  const auto seqs = Fill(*journal, 500);
  for (size_t i = 0; i < 100; ++i) journal->Delivered(seqs[i]);
  journal->Flush();
  for (const char* suffix : {"", "-wal"}) {
    fs::copy_file(path + suffix, copy + suffix);
  }
  const uint64_t later = Fill(*journal, 1, 1000)[0];
  const auto kept = Contents(copy);
  ASSERT_EQ(kept.size(), 400u);
  EXPECT_EQ(kept.front().seq, seqs[100]);
  EXPECT_EQ(kept.back().seq, seqs.back());
  // The next run's seqs are above any the killed one handed out.
  auto again = Journal::Open(OptionsAt(copy));
  ASSERT_TRUE(again);
  EXPECT_GT(Fill(*again, 1, 2000)[0], later);
}

void Garble(const std::string& file, int64_t fromEnd, int64_t bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0, std::ios::end);
  const int64_t size = f.tellp();
  std::mt19937 random(7);
  f.seekp(std::max<int64_t>(size - fromEnd, 0));
  for (int64_t i = 0; i < bytes && i < size; ++i) {
    f.put(static_cast<char>(random()));
  }
}

// Damaged journals of every kind: the start goes on, a new journal takes
// values, and what came before the damage is kept where it can be read.
TEST(Journal, ADamagedFileNeverStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    bool keepsAPrefix;  // the records before the damage are kept
  };
  const Case cases[] = {
      {"garbled tail", [](const std::string& p) { Garble(p, 12288, 12288); },
       true},
      {"garbled log tail",
       [](const std::string& p) { Garble(p + "-wal", 3000, 3000); }, true},
      {"cut in half",
       [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); },
       false},
      {"empty", [](const std::string& p) { fs::resize_file(p, 0); }, false},
      {"header garbled",
       [](const std::string& p) { Garble(p, INT64_MAX, 100); }, false},
      {"not a database",
       [](const std::string& p) {
         std::ofstream(p, std::ios::trunc) << "seq,value\n1,2\n";
       },
       false},
      {"a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/j.sqlite";
    std::vector<uint64_t> seqs;
    {
      auto journal = Journal::Open(OptionsAt(path));
      ASSERT_TRUE(journal);
      // In several commits, as a running gateway makes them.
      for (int64_t from = 0; from < 3000; from += 1000) {
        const auto some = Fill(*journal, 1000, from);
        seqs.insert(seqs.end(), some.begin(), some.end());
        journal->Flush();
      }
      if (std::string(c.name) == "garbled log tail") {
        // The log as a kill leaves it, not moved into the file.
        for (const char* suffix : {"", "-wal"}) {
          fs::copy_file(path + suffix, path + ".kill" + suffix);
        }
      }
    }
    if (fs::exists(path + ".kill")) {
      for (const char* suffix : {"", "-wal"}) {
        fs::rename(path + ".kill" + suffix, path + suffix);
      }
    }
    c.damage(path);
    {
      auto journal = Journal::Open(OptionsAt(path));
      ASSERT_TRUE(journal);
      const uint64_t seq = Fill(*journal, 1, 5000)[0];
      EXPECT_GT(seq, seqs.back());
      journal->Flush();
    }
    JournalFile::Opening opening;
    const auto kept = Contents(path, &opening);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().sample.raw, 5000);
    // What is kept is the written values, from the first on, none out of
    // place.
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
      ASSERT_EQ(kept[i].seq, seqs[i]);
      ASSERT_EQ(kept[i].sample.raw, static_cast<int64_t>(i));
    }
    if (c.keepsAPrefix) {
      EXPECT_GT(kept.size(), 1000u);
    }
  }
}

TEST(Journal, AGarbledTailIsCutAndCounted) {
  TempDir dir;
  const std::string path = dir.path() + "/j.sqlite";
  {
    auto journal = Journal::Open(OptionsAt(path));
    ASSERT_TRUE(journal);
    Fill(*journal, 3000);
    journal->Flush();
  }
  Garble(path, 8192, 8192);
  auto journal = Journal::Open(OptionsAt(path));
  ASSERT_TRUE(journal);
  const StoreStats stats = journal->Stats();
  EXPECT_GT(stats.corrupt, 0u);
  EXPECT_GT(stats.values, 1000u);
  EXPECT_LE(stats.values + stats.corrupt, 3000u);
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    aside |=
        entry.path().filename().string().find(".damaged-") != std::string::npos;
  }
  EXPECT_TRUE(aside) << "the damaged file is kept aside";
}

TEST(Journal, AtMaxMbTheOldestAreEvictedAndCounted) {
  TempDir dir;
  const std::string path = dir.path() + "/j.sqlite";
  Journal::Options options = OptionsAt(path);
  options.maxBytes = 1 << 20;
  auto journal = Journal::Open(options);
  ASSERT_TRUE(journal);
  const int64_t total = 40000;
  std::vector<uint64_t> seqs;
  for (int64_t from = 0; from < total; from += 2000) {
    const auto some = Fill(*journal, 2000, from);
    seqs.insert(seqs.end(), some.begin(), some.end());
    journal->Flush();
    // Bounded all along, not only at the end: the file and its log.
    EXPECT_LE(fs::file_size(path), options.maxBytes * 12 / 10);
  }
  const StoreStats stats = journal->Stats();
  EXPECT_GT(stats.evicted, 0u);
  EXPECT_EQ(stats.evicted + stats.values, static_cast<uint64_t>(total));
  journal.reset();
  const auto kept = Contents(path);
  ASSERT_FALSE(kept.empty());
  // The newest stay, without a gap.
  EXPECT_EQ(kept.back().seq, seqs.back());
  EXPECT_EQ(kept.front().seq, seqs[seqs.size() - kept.size()]);
}

TEST(Journal, ValuesOlderThanMaxAgeAreEvicted) {
  TempDir dir;
  Journal::Options options = OptionsAt(dir.path() + "/j.sqlite");
  options.maxAge = std::chrono::hours(1);
  auto journal = Journal::Open(options);
  ASSERT_TRUE(journal);
  Sample old = SampleOf(0);
  old.attemptAt = WallClock::now() - std::chrono::hours(2);
  journal->Record("line1", "v", "", old, Quality::kGood);
  Sample young = SampleOf(1);
  young.attemptAt = WallClock::now();
  journal->Record("line1", "v", "", young, Quality::kGood);
  journal->Flush();
  EXPECT_EQ(journal->Stats().evicted, 1u);
  EXPECT_EQ(journal->Stats().values, 1u);
}

// The replay takes what waited, oldest first, each once per session,
// stops with the session, and what the broker took is not sent again.
TEST(Journal, ReplaySendsWhatWaitedInOrderAndStopsWithTheSession) {
  TempDir dir;
  auto journal = Journal::Open(OptionsAt(dir.path() + "/j.sqlite"));
  ASSERT_TRUE(journal);
  const auto seqs = Fill(*journal, 30);
  journal->Delivered(seqs[3]);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint64_t> sent;
  std::vector<std::function<void()>> held;
  // How many more the broker acknowledges as they come; the rest it holds.
  size_t acking = 0;
  journal->Attach([&](const StoredValue& v, std::function<void()> delivered) {
    std::lock_guard lock(mutex);
    sent.push_back(v.seq);
    if (acking > 0) {
      --acking;
      delivered();
    } else {
      held.push_back(std::move(delivered));
    }
    changed.notify_all();
    return true;
  });
  journal->StartReplay();
  // Live values after the start are not this session's history.
  const auto live = Fill(*journal, 5, 100);
  const auto waitFor = [&](size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test::kHangGuard,
                            [&] { return sent.size() >= n; });
  };
  ASSERT_TRUE(waitFor(29));
  {
    // The broker takes all but the last 4.
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < 25; ++i) held[i]();
    held.clear();
  }
  std::vector<uint64_t> expected = seqs;
  expected.erase(expected.begin() + 3);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent, expected);
  }
  // The session ends with 4 sent and never acknowledged.
  journal->StopReplay();
  journal->Flush();
  EXPECT_EQ(journal->Stats().values, 4u + live.size());
  {
    std::lock_guard lock(mutex);
    sent.clear();
    held.clear();
    acking = 100;
  }
  journal->StartReplay();
  ASSERT_TRUE(waitFor(9));
  journal->Flush();
  {
    std::lock_guard lock(mutex);
    std::vector<uint64_t> again(expected.begin() + 25, expected.end());
    again.insert(again.end(), live.begin(), live.end());
    EXPECT_EQ(sent, again);
  }
  EXPECT_EQ(journal->Stats().values, 0u);
  EXPECT_EQ(journal->Stats().replayed, 29u + 9u);
  journal->Detach();
}

TEST(ReplayPacer, KeepsToTheRateAndTheWindow) {
  struct Case {
    int64_t perSecond;
    // Between the thread's looks: at most a burst's time, as the
    // journal's thread wakes.
    std::chrono::microseconds step;
  };
  for (const Case& c : {Case{200, std::chrono::microseconds(1000)},
                        Case{200, std::chrono::microseconds(50000)},
                        Case{5000, std::chrono::microseconds(250)},
                        Case{1, std::chrono::microseconds(3000)}}) {
    SCOPED_TRACE(c.perSecond);
    ReplayPacer pacer(c.perSecond, 10);
    SteadyPoint now{};
    pacer.Start(now);
    const auto span = std::chrono::seconds(20);
    uint64_t sent = 0;
    // Every message is acknowledged at once: only the rate holds back.
    for (SteadyPoint t = now; t < now + span; t += c.step) {
      const size_t n = pacer.Allowed(t, 0);
      pacer.Sent(n);
      sent += n;
    }
    const double seconds = std::chrono::duration<double>(span).count();
    EXPECT_LE(static_cast<double>(sent),
              static_cast<double>(c.perSecond) * seconds +
                  static_cast<double>(pacer.burst()));
    // Nor much less: the pace is met, not only bounded.
    EXPECT_GE(static_cast<double>(sent),
              static_cast<double>(c.perSecond) * seconds * 0.95 - 1);
  }
  // A full window lets nothing go, whatever the rate allows.
  ReplayPacer pacer(100, 10);  // a burst of 5
  SteadyPoint now{};
  pacer.Start(now);
  EXPECT_EQ(pacer.Allowed(now + std::chrono::seconds(1), 10), 0u);
  EXPECT_EQ(pacer.Allowed(now + std::chrono::seconds(1), 7), 3u);
  EXPECT_EQ(pacer.Allowed(now + std::chrono::seconds(1), 0), 5u);
  // And the next moment is when one more may go.
  pacer.Sent(pacer.Allowed(now + std::chrono::seconds(1), 0));
  const SteadyPoint next = pacer.NextAt(now + std::chrono::seconds(1));
  EXPECT_EQ(pacer.Allowed(next - std::chrono::microseconds(50), 0), 0u);
  EXPECT_EQ(pacer.Allowed(next, 0), 1u);
}

TEST(ReplayPacer, NoSecondCarriesMoreThanTheRateAndABurst) {
  ReplayPacer pacer(200, 10);
  SteadyPoint start{};
  pacer.Start(start);
  std::vector<SteadyPoint> times;
  std::mt19937 random(3);
  for (SteadyPoint t = start; t < start + std::chrono::seconds(30);
       t += std::chrono::microseconds(100 + random() % 20000)) {
    const size_t n = pacer.Allowed(t, 0);
    pacer.Sent(n);
    times.insert(times.end(), n, t);
  }
  size_t from = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    while (times[i] - times[from] >= std::chrono::seconds(1)) ++from;
    ASSERT_LE(i - from + 1, 200u + pacer.burst()) << "at " << i;
  }
}

TEST(RecordCodec, AnyBytesDecodeOrAreRefused) {
  StoredValue v{42,     "line1",     "temperature",
                "degC", SampleOf(7), Quality::kFailed};
  v.sample.error = "KAVIR> no reply";
  v.sample.cause = melbax::Cause::kNotAnswered;
  const std::string bytes = EncodeValue(v);
  const auto back = DecodeValue(42, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->variable, "temperature");
  EXPECT_EQ(back->sample.raw, 7);
  EXPECT_EQ(back->sample.error, v.sample.error);
  // Kept to the microsecond.
  EXPECT_EQ(MicrosOf(back->sample.attemptAt), MicrosOf(v.sample.attemptAt));
  EXPECT_EQ(back->sample.cause, melbax::Cause::kNotAnswered);
  EXPECT_EQ(back->quality, Quality::kFailed);
  // Every cut and every flipped byte is refused or read within bounds.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeValue(42, bytes.substr(0, n))) << n;
    std::string flipped = bytes;
    flipped[n] = static_cast<char>(flipped[n] ^ 0x5A);
    (void)DecodeValue(42, flipped);
    EXPECT_NE(RecordSum(42, flipped), RecordSum(42, bytes));
  }
  EXPECT_NE(RecordSum(43, bytes), RecordSum(42, bytes));
  // A read time beyond what the clock holds (bytes 8 to 15) is refused,
  // not converted with an overflow.
  std::string far = bytes;
  far.replace(8, 8, std::string(8, '\x7F'));
  EXPECT_FALSE(DecodeValue(42, far));
}

}  // namespace
}  // namespace gateway::store

// Store-and-forward with real parts: mosquitto, the simulator with a value
// that changes at every read, and the gateway as a process. What was read
// while the broker was away arrives afterwards on history, in order, each
// value once by seq; a kill loses nothing committed; a long history is
// paced and never holds live values back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "harness.h"
#include "plant/plant.h"
#include "plant/store_section.h"
#include "store/journal.h"

namespace gateway::test {
namespace {

using json = nlohmann::json;

const std::string kTopic = "kaviros/hall/line1/counter";
const std::string kHistory = kTopic + "/history";

struct Seen {
  std::map<uint64_t, int64_t> live;  // seq -> raw
  std::vector<uint64_t> history;     // in the order of arrival
  std::map<uint64_t, int64_t> raw;   // of every seq, either topic
  bool historyRetained = false;
  bool historyWithoutTs = false;
};

Seen Parse(const std::vector<Received>& messages, size_t from = 0) {
  Seen seen;
  for (size_t i = from; i < messages.size(); ++i) {
    const Received& m = messages[i];
    if (m.topic != kTopic && m.topic != kHistory) continue;
    const json j = json::parse(m.payload, nullptr, false);
    if (!j.is_object() || !j.contains("seq")) continue;
    const auto seq = j["seq"].get<uint64_t>();
    const int64_t raw = j["raw"].is_number() ? j["raw"].get<int64_t>() : -1;
    if (m.topic == kHistory) {
      seen.history.push_back(seq);
      seen.historyRetained |= m.retained;
      seen.historyWithoutTs |= !j.contains("ts");
    } else {
      seen.live[seq] = raw;
    }
    seen.raw[seq] = raw;
  }
  return seen;
}

// Whether every seq from `first` to `last` arrived on one topic or the
// other.
bool Covers(const Seen& seen, uint64_t first, uint64_t last) {
  for (uint64_t s = first; s <= last; ++s) {
    if (!seen.raw.count(s)) return false;
  }
  return true;
}

// For a failure's message: the seqs missing from `first` to `last`.
std::string Missing(const Seen& seen, uint64_t first, uint64_t last) {
  std::string missing;
  for (uint64_t s = first; s <= last && missing.size() < 400; ++s) {
    if (!seen.raw.count(s)) missing += " " + std::to_string(s - first);
  }
  return "missing (from the first):" + missing;
}

// The seqs the journal holds now, read beside the running gateway.
std::vector<uint64_t> Journaled(const std::string& path) {
  std::vector<uint64_t> seqs;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT seq FROM value ORDER BY seq", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        seqs.push_back(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return seqs;
}

class StoreTest : public HallTest {
 protected:
  void SetUp() override {
    Parts parts;
    parts.persistentBroker = true;
    parts.line2 = false;
    StartParts(parts);
    // A historian whose session the broker keeps across its restart, so
    // that it misses nothing sent before it is back.
    historian_ = std::make_unique<Client>(port_, kTopic + "/#", Client::Login{},
                                          "historian");
    ASSERT_TRUE(historian_->Ready());
    // A new value for every read, growing from the first.
    sim1_->controller().SetValue(0x01, 0x10, 1000);
    changer_ = std::thread([this] {
      uint32_t value = 1001;
      while (!stop_) {
        const uint64_t at = sim1_->Telegrams();
        sim1_->WaitForTelegrams(at + 1, std::chrono::milliseconds(200));
        sim1_->controller().SetValue(0x01, 0x10, value++ & 0x7FFF);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (changer_.joinable()) changer_.join();
    historian_.reset();
    HallTest::TearDown();
  }

  // The counter alone, so that its seqs follow each other without a gap;
  // `more` tables and a writable variable where a test needs them.
  std::string Plant(int replayPerS = 200, const std::string& more = "",
                    bool target = false) const {
    return "[gateway]\nname = \"hall\"\n[broker]\nhost = \"127.0.0.1\"\n"
           "port = " +
           std::to_string(port_) + "\n" + more + "[store]\npath = \"" +
           dir_.path() + "\"\nreplay_per_s = " + std::to_string(replayPerS) +
           "\n[[line]]\nname = \"line1\"\nport = \"" + dir_.path() +
           "/line1\"\ntimeout_ms = 200\nslow_poll_ms = 1000\n"
           "[[line.variable]]\nname = \"counter\"\naddress = \"0110\"\n"
           "interval_ms = 100\n" +
           (target ? "[[line.variable]]\nname = \"target\"\naddress = "
                     "\"0100\"\nwritable = true\ninterval_ms = 500\n"
                   : "");
  }
  std::string JournalFile() const {
    return dir_.path() + "/journal-hall.sqlite";
  }
  // Waits until `n` more reads were made.
  bool Reads(uint64_t n) {
    return sim1_->WaitForTelegrams(sim1_->Telegrams() + n);
  }
  // The broker frozen first, so that values go into a connection that
  // will never acknowledge them (the keepalive gap), then stopped.
  void BrokerDies() {
    broker_->Signal(SIGSTOP);
    ASSERT_TRUE(Reads(10));
    broker_->Signal(SIGTERM);
    broker_->Signal(SIGCONT);
    broker_->Kill(SIGTERM);
  }
  bool WaitFor(const std::function<bool(const Seen&)>& condition) {
    return historian_->WaitFor([&](const std::vector<Received>& messages) {
      return condition(Parse(messages));
    });
  }

  std::unique_ptr<Client> historian_;
  std::thread changer_;
  std::atomic<bool> stop_{false};
};

TEST_F(StoreTest, EveryValueReadWhileTheBrokerWasAwayArrivesInOrder) {
  StartGatewayOn(Plant());
  ASSERT_TRUE(WaitFor([](const Seen& s) { return s.live.size() >= 5; }));
  BrokerDies();
  const size_t away = historian_->Count();
  ASSERT_TRUE(Reads(30));
  ASSERT_TRUE(broker_->Start());
  // Everything from the first value on, up to a live value read after the
  // reconnect: nothing is missing in between.
  uint64_t first = 0;
  ASSERT_TRUE(historian_->WaitFor([&](const std::vector<Received>& all) {
    const Seen s = Parse(all);
    const Seen back = Parse(all, away);
    if (back.history.empty() || back.live.empty()) return false;
    first = s.raw.begin()->first;
    return back.live.rbegin()->first > back.history.back() &&
           Covers(s, first, back.live.rbegin()->first);
  })) <<
      [&] {
        const Seen s = Parse(historian_->Messages());
        return Missing(s, first, s.raw.rbegin()->first) + "; history " +
               std::to_string(s.history.size()) + ", live " +
               std::to_string(s.live.size());
      }();
  const Seen seen = Parse(historian_->Messages());
  EXPECT_GE(seen.history.size(), 30u);
  EXPECT_FALSE(seen.historyRetained);
  EXPECT_FALSE(seen.historyWithoutTs);
  // History in seq order, and the values in the order they were read.
  EXPECT_TRUE(std::is_sorted(seen.history.begin(), seen.history.end()));
  int64_t last = -1;
  for (const auto& [seq, raw] : seen.raw) {
    EXPECT_GE(raw, last) << "seq " << seq;
    last = raw;
  }
}

TEST_F(StoreTest, AKillDuringTheOutageLosesNothingCommitted) {
  StartGatewayOn(Plant());
  ASSERT_TRUE(WaitFor([](const Seen& s) { return s.live.size() >= 5; }));
  BrokerDies();
  const Seen before = Parse(historian_->Messages());
  ASSERT_TRUE(Reads(20));
  // Committed: on the disk as another process reads it.
  std::vector<uint64_t> committed;
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (committed.size() < 20 && std::chrono::steady_clock::now() < until) {
    committed = Journaled(JournalFile());
  }
  ASSERT_GE(committed.size(), 20u);
  gateway_->Signal(SIGKILL);
  gateway_->Wait();
  const size_t killedAt = historian_->Count();
  committed = Journaled(JournalFile());

  StartGatewayOn(Plant());
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(WaitFor([&](const Seen& s) {
    const std::set<uint64_t> history(s.history.begin(), s.history.end());
    for (const uint64_t c : committed) {
      if (!history.count(c)) return false;
    }
    return !s.live.empty() && s.live.rbegin()->first > committed.back();
  }));
  const Seen after = Parse(historian_->Messages());
  // Every value up to the last committed one arrived, live or as history.
  EXPECT_TRUE(Covers(after, after.raw.begin()->first, committed.back()));
  // Nothing the broker took before the kill comes again.
  for (const uint64_t s : Parse(historian_->Messages(), killedAt).history) {
    EXPECT_FALSE(before.live.count(s) &&
                 !std::count(committed.begin(), committed.end(), s))
        << "seq " << s << " was delivered before the kill";
  }
  // seq goes on above everything of the killed run.
  for (const auto& [seq, raw] : after.live) {
    if (!before.live.count(seq) &&
        !std::count(committed.begin(), committed.end(), seq)) {
      EXPECT_GT(seq, committed.back());
    }
  }
}

TEST_F(StoreTest, TenThousandValuesArePacedAndLiveValuesGoOn) {
  const int kValues = 10000;
  const int kPerSecond = 1000;
  {
    // Left by a run that never met its broker again.
    auto journal = store::Journal::Open(
        {JournalFile(), 256ull << 20, std::chrono::hours(168), 200});
    ASSERT_TRUE(journal);
    for (int i = 0; i < kValues; ++i) {
      Sample s;
      s.raw = i;
      s.value = i;
      s.lastOk = true;
      s.attemptAt = WallClock::now() - std::chrono::minutes(30) +
                    std::chrono::milliseconds(i);
      journal->Record("line1", "counter", "", s, Quality::kGood);
    }
  }
  StartGatewayOn(Plant(kPerSecond));
  // Counted without parsing: the condition runs at every message.
  ASSERT_TRUE(historian_->WaitFor([&](const std::vector<Received>& messages) {
    return std::count_if(messages.begin(), messages.end(),
                         [](const Received& m) {
                           return m.topic == kHistory;
                         }) >= kValues;
  })) << Parse(historian_->Messages()).history.size()
      << " of " << kValues;
  const std::vector<Received> messages = historian_->Messages();
  const Seen seen = Parse(messages);
  EXPECT_EQ(seen.history.size(), static_cast<size_t>(kValues));
  EXPECT_TRUE(std::is_sorted(seen.history.begin(), seen.history.end()));
  std::optional<std::chrono::steady_clock::time_point> first, last;
  for (const Received& m : messages) {
    if (m.topic != kHistory) continue;
    if (!first) first = m.at;
    last = m.at;
  }
  ASSERT_TRUE(first && last);
  // A safe lower bound: the rate less one burst and the window.
  const double seconds = std::chrono::duration<double>(*last - *first).count();
  EXPECT_GE(seconds, 0.9 * (kValues - kPerSecond / 20 - 10) / kPerSecond);
  size_t liveDuring = 0;
  for (const Received& m : messages) {
    liveDuring += m.topic == kTopic && m.at > *first && m.at < *last;
  }
  // Values every 100 ms go on throughout the seconds of history.
  EXPECT_GE(liveDuring, 10u);
}

// Every result made while the broker is away reaches its requester
// afterwards under its own id, none replaced by a later one.
TEST_F(StoreTest, EveryWriteResultMadeWhileTheBrokerWasAwayIsDelivered) {
  const int http = FreePort();
  Client results(port_, "kaviros/hall/+/+/set/result", Client::Login{},
                 "requester");
  ASSERT_TRUE(results.Ready());
  StartGatewayOn(Plant(200,
                       "[http]\nlisten = \"127.0.0.1:" + std::to_string(http) +
                           "\"\nwrites = true\n",
                       true));
  ASSERT_TRUE(WaitFor([](const Seen& s) { return !s.live.empty(); }));
  BrokerDies();
  httplib::Client web("127.0.0.1", http);
  const std::vector<std::string> ids = {"a1", "a2", "a3"};
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto res = web.Post("/api/lines/line1/target/set",
                              R"({"value": )" + std::to_string(10 + i) +
                                  R"(, "id": ")" + ids[i] + R"("})",
                              "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202) << res->body;
  }
  // Done on the line while the broker is away.
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (sim1_->controller().Value(0x01, 0x00) != 12u &&
         std::chrono::steady_clock::now() < until) {
    Reads(1);
  }
  ASSERT_EQ(sim1_->controller().Value(0x01, 0x00), 12u);
  // The page's state and /metrics say what waits.
  const auto state = web.Get("/api/state");
  ASSERT_TRUE(state);
  const json j = json::parse(state->body);
  EXPECT_GT(j["store"]["values"].get<uint64_t>(), 0u) << state->body;
  EXPECT_GT(j["store"]["oldestAgeS"].get<double>(), 0.0) << state->body;
  const auto metrics = web.Get("/metrics");
  ASSERT_TRUE(metrics);
  for (const char* name :
       {"kaviros_store_bytes ", "kaviros_store_values ",
        "kaviros_store_oldest_age_seconds ", "kaviros_store_replayed_total ",
        "kaviros_store_evicted_total 0",
        "kaviros_store_corrupt_records_total 0"}) {
    EXPECT_NE(metrics->body.find(std::string("\n") + name), std::string::npos)
        << name;
  }
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(results.WaitFor([&](const std::vector<Received>& messages) {
    std::set<std::string> got;
    for (const Received& m : messages) {
      const json j = json::parse(m.payload, nullptr, false);
      if (j.is_object() && j.value("ok", false)) got.insert(j.value("id", ""));
    }
    return got == std::set<std::string>(ids.begin(), ids.end());
  }));
}

}  // namespace
}  // namespace gateway::test

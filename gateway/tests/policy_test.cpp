// The publish policy, the request parser, the write desk and the topics:
// the rules of the gateway that need no broker, no line and no clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"
#include "json/request_json.h"
#include "json/topics.h"
#include "json/value_json.h"
#include "line/line_health.h"
#include "line/publish_policy.h"
#include "line/request.h"
#include "line/scaling.h"
#include "line/write_desk.h"
#include "melbax/time_text.h"

namespace gateway {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed steady time, independent of the real clock, from which every expected time in these
// tests is computed exactly.
const SteadyTime t0 = SteadyTime() + std::chrono::hours(1);

// Every test variable is named "t" and polled each 1000 ms; only the deadband and heartbeat vary
// between callers.
VariableConfig Var(double deadband = 0, int64_t heartbeatS = 60) {
  VariableConfig v;
  v.name = "t";
  v.intervalMs = 1000;
  v.deadband = deadband;
  v.heartbeatS = heartbeatS;
  return v;
}

// `value`: the engineering value read with `raw`, the raw value itself
// unless given.
Sample Good(int64_t raw, SteadyTime at, std::optional<double> value = {}) {
  // goodAt takes the wall clock only for what payloads print; freshness and quality are judged
  // against goodAtSteady, which the caller pins to a test time.
  Sample s;
  s.raw = raw;
  s.value = value.value_or(static_cast<double>(raw));
  s.lastOk = true;
  s.goodAt = WallClock::now();
  s.goodAtSteady = at;
  return s;
}

TEST(PublishPolicy, QualityIsGoodStaleOrFailed) {
  LineConfig line;
  line.slowPollMs = 10000;
  line.timeoutMs = 1000;
  VariableConfig v = Var();
  // With a 1 s interval, 10 s slow poll and 1 s timeout the bound is 12 s; raising the interval to
  // 60 s raises it to 180 s, so the bound grows with the variable's own interval.
  const auto bound = FreshnessBound(v, line);
  EXPECT_EQ(bound, milliseconds(12000));
  v.intervalMs = 60000;
  EXPECT_EQ(FreshnessBound(v, line), milliseconds(180000));

  Sample s = Good(5, t0);
  // The bound is inclusive: a sample exactly `bound` old is still good, and one millisecond more
  // makes it stale.
  EXPECT_EQ(QualityOf(s, t0 + bound, bound), Quality::kGood);
  EXPECT_EQ(QualityOf(s, t0 + bound + milliseconds(1), bound), Quality::kStale);
  // A failed last read gives kFailed regardless of age, even at the very moment of the sample.
  s.lastOk = false;
  EXPECT_EQ(QualityOf(s, t0, bound), Quality::kFailed);
}

TEST(PublishPolicy, WhenAValueIsPublished) {
  struct Case {
    const char* name;
    double deadband;
    Published last;
    Quality quality;
    std::optional<double> value;
    std::string error;
    SteadyTime now;
    bool publish;
  };
  // Both starting states were published at t0, so cases one second later are inside the 60 s
  // heartbeat and only a change of value, quality or error can publish.
  const Published good10{true, Quality::kGood, 10.0, "", t0};
  const Published failed{true, Quality::kFailed, 10.0, "timeout", t0};
  const Case cases[] = {
      {"never published", 0, {}, Quality::kGood, 10.0, "", t0, true},
      {"same value", 0, good10, Quality::kGood, 10.0, "", t0 + seconds(1),
       false},
      {"any change, deadband 0", 0, good10, Quality::kGood, 10.1, "",
       t0 + seconds(1), true},
      {"inside the deadband", 0.5, good10, Quality::kGood, 10.4, "",
       t0 + seconds(1), false},
      {"past the deadband", 0.5, good10, Quality::kGood, 10.6, "",
       t0 + seconds(1), true},
      {"heartbeat whatever the deadband", 100, good10, Quality::kGood, 10.4, "",
       t0 + seconds(60), true},
      {"turned stale", 0, good10, Quality::kStale, 10.0, "", t0 + seconds(1),
       true},
      {"turned failed", 0, good10, Quality::kFailed, 10.0, "x", t0 + seconds(1),
       true},
      {"failed, same error", 0, failed, Quality::kFailed, 10.0, "timeout",
       t0 + seconds(1), false},
      {"failed, other error", 0, failed, Quality::kFailed, 10.0, "port lost",
       t0 + seconds(1), true},
      {"good again", 0, failed, Quality::kGood, 10.0, "", t0 + seconds(1),
       true},
  };
  // The case name goes into the failure message so a broken row is identified.
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldPublish(Var(c.deadband), c.last, c.quality, c.value,
                            c.error, c.now),
              c.publish)
        << c.name;
  }
}

TEST(PublishPolicy, NextCheckIsTheHeartbeatOrTheMomentAValueTurnsStale) {
  const VariableConfig v = Var(0, 60);
  const Published good{true, Quality::kGood, 1.0, "", t0};
  const Sample s = Good(1, t0);
  // A good value published at t0 with a 3000 ms bound next needs a check at 3001 ms, the first
  // moment it counts as stale; with a 600 s bound the 60 s heartbeat comes first; never published
  // yields max, meaning no timed check.
  EXPECT_EQ(NextCheck(v, good, s, milliseconds(3000)), t0 + milliseconds(3001));
  EXPECT_EQ(NextCheck(v, good, s, seconds(600)), t0 + seconds(60));
  EXPECT_EQ(NextCheck(v, Published{}, s, seconds(1)), SteadyTime::max());
}

TEST(Payload, ValuesCarryQualityAndTheTimeOfTheLastGoodValue) {
  VariableConfig v = Var();
  v.scale = 0.1;
  // Engineering(v, 205) with scale 0.1 gives 20.5, which the payload must carry as its value.
  Sample s = Good(205, t0, Engineering(v, 205));
  auto j = json::parse(ValuePayload(v, s, Quality::kGood));
  EXPECT_EQ(j["value"], 20.5);
  EXPECT_EQ(j["quality"], "good");
  // A good value carries no good_ts, since its ts is already the time of the last good read.
  EXPECT_FALSE(j.contains("good_ts"));
  s.lastOk = false;
  s.error = "KAVIR> ReceiveLongSet() wrong length reading";
  s.result = 2;
  s.cause = melbax::Cause::kNotAnswered;
  // The attempt is set 5 s after the last good read so ts and good_ts are distinguishable: ts
  // shows the failed attempt and good_ts the value still carried.
  s.attemptAt = *s.goodAt + seconds(5);
  j = json::parse(ValuePayload(v, s, Quality::kFailed));
  EXPECT_EQ(j["quality"], "failed");
  EXPECT_EQ(j["cause"], "not-answered");
  EXPECT_EQ(j["value"], 20.5);  // the last good value is kept
  EXPECT_EQ(j["ts"], melbax::FormatTime(s.attemptAt));
  EXPECT_EQ(j["good_ts"], melbax::FormatTime(*s.goodAt));
  EXPECT_EQ(j["error"], s.error);
  s.lastOk = true;
  // A stale value whose last read succeeded carries no error field.
  j = json::parse(ValuePayload(v, s, Quality::kStale));
  EXPECT_EQ(j["quality"], "stale");
  EXPECT_FALSE(j.contains("error"));
  v.scale = 0.01;
  v.offset = -40;
  // Raw 4123 with scale 0.01 is 41.23, and offset -40 brings it to 1.23.
  EXPECT_DOUBLE_EQ(Engineering(v, 4123), 1.23);
}

TEST(Payload, WritesAreCheckedAsTheyWillBeWritten) {
  VariableConfig v = Var();
  v.scale = 0.1;
  v.writable = true;
  v.min = 0;
  v.max = 300;
  struct Case {
    double value;
    std::optional<int64_t> raw;
  };
  // The range is checked on the rounded raw value: 55.56 / 0.1 = 555.6 rounds to 556; -0.04 gives
  // -0.4, rounding to 0 and inside; -0.06 gives -0.6, rounding to -1, that is -0.1 and outside.
  for (const Case& c : std::initializer_list<Case>{
           {55.56, 556},
           {300.04, 3000},          // rounds to 300.0: inside
           {300.05, std::nullopt},  // rounds to 300.1: outside
           {-0.04, 0},
           {-0.06, std::nullopt}}) {
    std::string error;
    EXPECT_EQ(RawForWrite(v, c.value, error), c.raw) << c.value << error;
  }
  // Without a max, 6553.6 / 0.1 = 65536 is still refused, being one above the largest uint16.
  v.max.reset();
  std::string error;
  EXPECT_EQ(RawForWrite(v, 6553.6, error), std::nullopt);  // above uint16
  EXPECT_NE(error.find("range of uint16"), std::string::npos);
}

TEST(Request, ParsedOrRefusedWithTheReason) {
  struct Case {
    std::string payload;
    std::optional<double> value;
    RequestId id;
    std::string error;  // part of it
  };
  using K = RequestId::Kind;
  // 129 characters is one past the 128 allowed; the 128-character row shows the limit itself is
  // accepted.
  const std::string longId(129, 'x');
  // Rows that fail after the id was read (unknown key, missing value) still return that id, so a
  // refusal can be answered under it; an empty expected error always matches, since find("") is 0.
  const Case cases[] = {
      {"12.5", 12.5, {}, ""},
      {R"({"value": 3, "id": "a"})", 3, {K::kString, "a"}, ""},
      {R"({"value": 3, "id": 1})", 3, {K::kNumber, "1"}, ""},
      {R"({"value": 3, "id": ")" + std::string(128, 'x') + "\"}",
       3,
       {K::kString, std::string(128, 'x')},
       ""},
      {R"({"value": 3, "id": ")" + longId + "\"}",
       std::nullopt,
       {},
       "longer than 128"},
      {R"({"value": 3, "id": "a\nb"})", std::nullopt, {}, "control"},
      {R"({"value": 3, "id": 1.5})", std::nullopt, {}, "string or an integer"},
      {R"({"value": 3, "id": "a", "force": true})",
       std::nullopt,
       {K::kString, "a"},
       "unknown key 'force'"},
      {R"({"id": "a"})", std::nullopt, {K::kString, "a"}, "no 'value'"},
      {R"({"value": "3"})", std::nullopt, {}, "must be a number"},
      {"", std::nullopt, {}, "neither"},
      {"[1]", std::nullopt, {}, "must be a number"},
      {"\"\xff\"", std::nullopt, {}, "not UTF-8"},
      {std::string(1025, ' ') + "1", std::nullopt, {}, "longer than 1024"},
  };
  for (const Case& c : cases) {
    const ParsedRequest parsed = ParseSetRequest(c.payload);
    // Printable shortens the payload to 60 characters so the 1026-byte case does not flood the
    // failure output.
    const std::string shown = Printable(c.payload, 60);
    EXPECT_EQ(parsed.request.has_value(), c.value.has_value()) << shown;
    if (parsed.request) {
      EXPECT_EQ(parsed.request->value, *c.value) << shown;
    }
    EXPECT_EQ(parsed.id, c.id) << shown;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << shown << ": " << parsed.error;
  }
}

TEST(Request, ResultsEchoTheIdAsItCame) {
  SetResult r;
  r.id = {RequestId::Kind::kNumber, "1"};
  r.ok = true;
  r.raw = 555;
  r.value = 55.5;
  r.verified = true;
  // A number id is echoed as a JSON number and a string id as a string, even with the same text;
  // their Keys differ, so 1 and "1" are separate requests.
  auto j = json::parse(SetResultPayload(r));
  EXPECT_EQ(j["id"], 1);
  EXPECT_EQ(j["verified"], true);
  r.id = {RequestId::Kind::kString, "1"};
  j = json::parse(SetResultPayload(r));
  EXPECT_EQ(j["id"], "1");
  EXPECT_NE(RequestId({RequestId::Kind::kString, "1"}).Key(),
            RequestId({RequestId::Kind::kNumber, "1"}).Key());
  // Bytes that are not UTF-8 never make the encoder throw.
  r.error = "\xff\xfe";
  EXPECT_NO_THROW(SetResultPayload(r));
}

class WriteDeskTest : public ::testing::Test {
 protected:
  WriteDeskTest() {
    v_.name = "target";
    v_.writable = true;
  }
  // Every test's desk goes through this helper and shares ids_, an id memory of capacity 4, as the
  // desks under one line would.
  WriteVerdict Admit(WriteDesk& desk, const std::string& payload,
                     bool retained = false, bool readOnly = false) {
    return desk.Admit(0, v_, ParseSetRequest(payload), retained, readOnly);
  }
  static bool Queued(const WriteVerdict& v) {
    return v.verdict == Verdict::kQueued;
  }
  VariableConfig v_;
  IdMemory ids_{4};
};

// Each refusal is answered at once with cause kRefused and the request's id, and none enters the
// queue or records the id.
TEST_F(WriteDeskTest, RefusesRetainedReadOnlyAndBadRequestsWithTheId) {
  WriteDesk desk("line1", 8, ids_);
  v_.max = 100;
  struct Case {
    std::string payload;
    bool retained;
    bool readOnly;
    bool writable;
    Verdict verdict;
    std::string error;  // part of it
  };
  for (const Case& c :
       std::vector<Case>{{R"({"value": 1, "id": "r"})", true, false, true,
                          Verdict::kRetained, "retained"},
                         {R"({"value": 1, "id": "r"})", false, true, true,
                          Verdict::kReadOnly, "read-only"},
                         {R"({"value": 1, "id": "r"})", false, false, false,
                          Verdict::kNotWritable, "not writable"},
                         {R"({"value": -1, "id": "r"})", false, false, true,
                          Verdict::kOutOfRange, "outside"},
                         {R"({"value": 101, "id": "r"})", false, false, true,
                          Verdict::kOutOfRange, "outside"},
                         {R"({"value": "x", "id": "r"})", false, false, true,
                          Verdict::kUnreadable, "a number"}}) {
    v_.writable = c.writable;
    const auto a = Admit(desk, c.payload, c.retained, c.readOnly);
    EXPECT_EQ(a.verdict, c.verdict) << c.error;
    EXPECT_FALSE(a.taken()) << c.error;
    ASSERT_TRUE(a.answer) << c.error;
    EXPECT_FALSE(a.answer->ok);
    EXPECT_EQ(a.answer->cause, melbax::Cause::kRefused);
    EXPECT_EQ(a.answer->id.text, "r");
    EXPECT_NE(a.answer->error.find(c.error), std::string::npos)
        << a.answer->error;
  }
  // Writable is restored so the final request tests only that the id "r" was left free by every
  // refusal.
  v_.writable = true;
  EXPECT_TRUE(desk.empty());
  // None of them took the id: the request comes again as a live one.
  EXPECT_TRUE(Queued(Admit(desk, R"({"value": 1, "id": "r"})")));
}

// A queue bound of 2: two unnamed requests fill it, and a third is refused as busy at once rather
// than waiting.
TEST_F(WriteDeskTest, BoundedQueueAnswersBusyAtOnce) {
  WriteDesk desk("line1", 2, ids_);
  EXPECT_TRUE(Queued(Admit(desk, "1")));
  EXPECT_TRUE(Queued(Admit(desk, "2")));
  const auto busy = Admit(desk, R"({"value": 3, "id": "b"})");
  EXPECT_EQ(busy.verdict, Verdict::kBusy);
  ASSERT_TRUE(busy.answer);
  EXPECT_NE(busy.answer->error.find("busy"), std::string::npos);
  // The busy request did not enter the queue; Pop frees the slot it is then given.
  EXPECT_EQ(desk.size(), 2u);
  desk.Pop();
  // The busy request did not take its id: sent again, it is queued.
  EXPECT_TRUE(Queued(Admit(desk, R"({"value": 3, "id": "b"})")));
}

// A queued id is pending: its redelivery gets no answer yet, while the string "7" is another id
// and is queued beside it.
TEST_F(WriteDeskTest, AnIdIsDoneOnceAndNumberAndStringDiffer) {
  WriteDesk desk("line1", 8, ids_);
  EXPECT_TRUE(Queued(Admit(desk, R"({"value": 1, "id": 7})")));
  // Waiting: a redelivery is neither queued nor answered yet.
  const auto pending = Admit(desk, R"({"value": 1, "id": 7})");
  EXPECT_EQ(pending.verdict, Verdict::kPending);
  EXPECT_FALSE(pending.answer);
  EXPECT_TRUE(Queued(Admit(desk, R"({"value": 1, "id": "7"})")));
  const auto job = desk.Pop();
  ASSERT_TRUE(job);
  SetResult done;
  done.id = job->request.id;
  done.ok = true;
  // Answered with `true` (tried) stores the answer under the id, so the next delivery of 7 gets
  // that same ok answer again instead of a second write.
  desk.Answered(*job, done, true);
  const auto again = Admit(desk, R"({"value": 1, "id": 7})");
  EXPECT_EQ(again.verdict, Verdict::kAnsweredAgain);
  ASSERT_TRUE(again.answer);
  EXPECT_TRUE(again.answer->ok);
  // A job answered without being tried may come again.
  const auto second = desk.Pop();
  ASSERT_TRUE(second);
  // The second job is the string "7"; answered with `false` it leaves no record, so its id can be
  // queued again.
  desk.Answered(*second, {}, false);
  EXPECT_TRUE(Queued(Admit(desk, R"({"value": 1, "id": "7"})")));
}

TEST_F(WriteDeskTest, IdsAreRememberedForTheLastRequestsAcrossDesks) {
  // The same memory behind two desks, as behind a line before and after a
  // reload.
  WriteDesk before("line1", 8, ids_);
  EXPECT_TRUE(Queued(Admit(before, R"({"value": 1, "id": "a"})")));
  WriteDesk after("line1", 8, ids_);
  EXPECT_EQ(Admit(after, R"({"value": 1, "id": "a"})").verdict,
            Verdict::kPending);
  // Capacity 4: after four more ids, "a" is forgotten.
  for (const char* id : {"b", "c", "d", "e"}) {
    EXPECT_TRUE(Queued(
        Admit(after, std::string(R"({"value": 1, "id": ")") + id + "\"}")));
  }
  // Five ids went through a memory of four, so "a", the oldest, was dropped and counts as new.
  EXPECT_TRUE(Queued(Admit(after, R"({"value": 1, "id": "a"})")));
}

TEST(Topics, MadeAndParsedInOnePlace) {
  const Topics t("kaviros", "hall");
  EXPECT_EQ(t.GatewayStatus(), "kaviros/hall/status");
  EXPECT_EQ(t.LineStatus("line1"), "kaviros/hall/line1/status");
  EXPECT_EQ(t.Value("line1", "temp"), "kaviros/hall/line1/temp");
  EXPECT_EQ(t.SetResult("line1", "temp"), "kaviros/hall/line1/temp/set/result");
  EXPECT_EQ(t.SetSubscription(), "kaviros/hall/+/+/set");
  const auto target = t.ParseSet(t.Set("line1", "temp"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->line, "line1");
  EXPECT_EQ(target->variable, "temp");
  // ParseSet accepts only prefix/name/line/variable/set with no empty part: value and result
  // topics, an extra level, another gateway name, an empty line, too few levels and the empty
  // string all fail.
  for (const char* other :
       {"kaviros/hall/line1/temp", "kaviros/hall/line1/temp/set/result",
        "kaviros/hall/line1/a/b/set", "kaviros/hallx/line1/temp/set",
        "kaviros/hall//temp/set", "kaviros/hall/set", ""}) {
    EXPECT_FALSE(t.ParseSet(other)) << other;
  }
}

TEST(Text, Utf8AndEscapes) {
  EXPECT_TRUE(
      ValidUtf8("grad \xC2\xB0"
                "C"));
  // Each of these strings breaks a different rule of UTF-8 encoding, and each must be rejected.
  for (const char* bad :
       {"\xff", "\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << Printable(bad);
  }
  EXPECT_EQ(Printable("a\nb"), "a\\nb");
  // Text past the limit is cut to that many characters with "..." appended.
  EXPECT_EQ(Printable(std::string(100, 'x'), 4), "xxxx...");
  // Utf8Characters counts characters rather than bytes: a two-byte sequence plus "x" is 2.
  EXPECT_EQ(Utf8Characters("\xC2\xB0x"), 2u);
}

TEST(LineHealth, SaysWhenTheBrokerRefusedTheRequests) {
  LineHealth health;
  // The first report has no "requests" key while the subscription has not been refused.
  auto j = json::parse(HealthPayload(*health.Due(t0, true)));
  EXPECT_FALSE(j.contains("requests"));
  health.Subscribed(false);
  // A change goes out at once, without waiting for the pace.
  const auto changed = health.Due(t0 + milliseconds(1), false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::parse(HealthPayload(*changed))["requests"],
            "refused by the broker");
  // Once the change has gone out, nothing more is due one millisecond later.
  EXPECT_FALSE(health.Due(t0 + milliseconds(2), false));
  health.Read(1, false, "KAVIR> ReceiveLongSet() timeout", 1, false);
  j = json::parse(HealthPayload(*health.Due(t0 + milliseconds(3), false)));
  EXPECT_EQ(j["state"], "failing");
  // Failing stations are keyed by two-digit station number, so station 1 appears as "01", with its
  // last error.
  EXPECT_EQ(j["failing_stations"]["01"]["error"],
            "KAVIR> ReceiveLongSet() timeout");
}

}  // namespace
}  // namespace gateway

// The edge node's state without a broker: what it sends when, its seq and
// bdSeq, read back with the protobuf classes of the schema.
#include "sparkplug/edge_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "line/scaling.h"
#include "src/sparkplug/sparkplug_b.pb.h"

namespace gateway::test {
namespace {

using sparkplug::EdgeNode;
using Sent = MqttLink::Message;

Plant TwoStations() {
  Plant plant;
  plant.name = "hall";
  plant.broker.profile = Profile::kSparkplug;
  plant.broker.groupId = "g";
  plant.broker.edgeNodeId = "e";
  LineConfig line;
  line.name = "line1";
  for (const char* address : {"01F0", "0100", "02F0"}) {
    VariableConfig v;
    v.name = std::string("v") + address;
    v.address = *melbax::ParseAddress(address).address;
    v.scale = 0.1;
    line.variables.push_back(v);
  }
  plant.lines = {line};
  return plant;
}

kaviros::sparkplug::Payload Decode(const Sent& m) {
  kaviros::sparkplug::Payload payload;
  EXPECT_TRUE(payload.ParseFromString(m.payload)) << m.topic;
  return payload;
}

int64_t BdSeqOf(const Sent& m) {
  const auto payload = Decode(m);
  for (const auto& metric : payload.metrics()) {
    if (metric.name() == "bdSeq") {
      EXPECT_EQ(metric.datatype(), 4u);  // Int64
      EXPECT_EQ(metric.value_case(),
                kaviros::sparkplug::Payload::Metric::kLongValue);
      return static_cast<int64_t>(metric.long_value());
    }
  }
  return -1;
}

// The Quality property as a host reads it: an Int32 in int_value; -1 when
// the metric has none.
int64_t QualityOf(const kaviros::sparkplug::Payload::Metric& metric) {
  const auto& set = metric.properties();
  for (int i = 0; i < set.keys_size() && i < set.values_size(); ++i) {
    if (set.keys(i) != "Quality") continue;
    const auto& value = set.values(i);
    EXPECT_EQ(value.type(), 3u);  // Int32
    EXPECT_EQ(value.value_case(),
              kaviros::sparkplug::Payload::PropertyValue::kIntValue);
    return static_cast<int32_t>(value.int_value());
  }
  return -1;
}

std::vector<std::string> Topics(const std::vector<Sent>& sent) {
  std::vector<std::string> topics;
  for (const Sent& m : sent) topics.push_back(m.topic);
  return topics;
}

class EdgeNodeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Plant plant_ = WithBdSeqFile(TwoStations(), dir_.path() + "/bdseq");
  std::vector<Sent> sent_;
  bool connected_ = true;
  std::vector<std::string> reconnects_;
  EdgeNode node_{plant_, Links()};

  static Plant WithBdSeqFile(Plant plant, const std::string& path) {
    plant.broker.bdSeqFile = path;
    return plant;
  }

  EdgeNode::Links Links() {
    return {[this](const Sent& m) {
              if (connected_) sent_.push_back(m);
              return connected_;
            },
            [this] { reconnects_.push_back("reconnect"); }};
  }

  void Read(size_t variable, int64_t raw, Quality quality = Quality::kGood) {
    Sample sample;
    sample.raw = raw;
    sample.value = Engineering(plant_.lines[0].variables[variable], raw);
    sample.lastOk = true;
    node_.Value(plant_.lines[0], variable, sample, quality);
  }
};

TEST_F(EdgeNodeTest, SeqCountsEveryMessageAndWrapsAfter255) {
  node_.Connected();
  node_.Station(plant_.lines[0], 1, true, false);
  for (int64_t raw = 0; raw < 300; ++raw) Read(0, raw);
  ASSERT_EQ(sent_.size(), 303u);  // NBIRTH, 2 DBIRTH, 300 DDATA
  for (size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(Decode(sent_[i]).seq(), i % 256) << sent_[i].topic;
  }
  EXPECT_EQ(sent_[0].topic, "spBv1.0/g/NBIRTH/e");
  EXPECT_EQ(sent_[1].topic, "spBv1.0/g/DBIRTH/e/line1-01");
  EXPECT_EQ(sent_[2].topic, "spBv1.0/g/DBIRTH/e/line1-02");
  EXPECT_EQ(sent_[3].topic, "spBv1.0/g/DDATA/e/line1-01");
}

// Each call of the will is one CONNECT and takes the next bdSeq, whether
// or not the connection came up: a will the broker got for a connect
// whose CONNACK was lost must not match the next birth. Only a connect
// that could not go out gives its bdSeq back. The births and the clean
// stop's NDEATH carry the bdSeq of the last will.
TEST_F(EdgeNodeTest, BdSeqGoesUpWithEachConnect) {
  const MqttLink::Session session = node_.Session();
  EXPECT_EQ(BdSeqOf(session.will()), 0);
  session.unsent();
  session.unsent();
  EXPECT_EQ(BdSeqOf(session.will()), 0);
  EXPECT_EQ(BdSeqOf(session.will()), 1);  // the CONNECT before had no CONNACK
  node_.Connected();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(BdSeqOf(sent_[0]), 1);
  node_.Disconnected();
  const Sent will = session.will();
  EXPECT_EQ(will.topic, "spBv1.0/g/NDEATH/e");
  EXPECT_EQ(will.qos, 1);
  EXPECT_FALSE(will.retain);
  EXPECT_EQ(BdSeqOf(will), 2);
  node_.Connected();
  EXPECT_EQ(BdSeqOf(sent_[3]), 2);
  const auto goodbye = session.goodbye();
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(BdSeqOf(*goodbye), 2);
  EXPECT_FALSE(Decode(*goodbye).has_seq());
}

// A new edge node on the same file (a restart, a reload with a new link)
// goes on from the last connect's bdSeq; the file is replaced whole.
TEST_F(EdgeNodeTest, BdSeqGoesOnFromTheFile) {
  EXPECT_EQ(BdSeqOf(node_.Session().will()), 0);
  EXPECT_EQ(BdSeqOf(node_.Session().will()), 1);
  // A second process, which knows nothing of this one's memory.
  const std::string file = dir_.path() + "/bdseq";
  const std::string copy = dir_.path() + "/copy";
  std::filesystem::copy_file(file, copy);
  EXPECT_EQ(ReadAll(copy), "1\n");
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
  EdgeNode restarted(WithBdSeqFile(plant_, copy), Links());
  const Sent will = restarted.Session().will();
  EXPECT_EQ(BdSeqOf(will), 2);
  restarted.Connected();
  EXPECT_EQ(BdSeqOf(sent_.at(0)), 2);
  EXPECT_EQ(ReadAll(copy), "2\n");
}

struct BdSeqFileCase {
  const char* name;
  std::optional<std::string> contents;  // none: no file
  int64_t first;                        // bdSeq of the first connect
};

void PrintTo(const BdSeqFileCase& c, std::ostream* out) { *out << c.name; }

class BdSeqFileTest : public EdgeNodeTest,
                      public ::testing::WithParamInterface<BdSeqFileCase> {};

// Whatever the file holds, the gateway starts: at 0 unless it holds the
// number of a last connect.
TEST_P(BdSeqFileTest, FirstConnect) {
  const std::string path = dir_.path() + "/state";
  if (GetParam().contents) dir_.Write("state", *GetParam().contents);
  EdgeNode node(WithBdSeqFile(plant_, path), Links());
  EXPECT_EQ(BdSeqOf(node.Session().will()), GetParam().first);
  EXPECT_EQ(ReadAll(path), std::to_string(GetParam().first) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    EdgeNode, BdSeqFileTest,
    ::testing::Values(BdSeqFileCase{"Missing", std::nullopt, 0},
                      BdSeqFileCase{"Last41", "41\n", 42},
                      BdSeqFileCase{"Last255Wraps", "255\n", 0},
                      BdSeqFileCase{"Empty", "", 0},
                      BdSeqFileCase{"NoNewline", "4", 5},
                      BdSeqFileCase{"Garbage", "\xff\x00x\n", 0},
                      BdSeqFileCase{"OutOfRange", "256\n", 0},
                      BdSeqFileCase{"Negative", "-1\n", 0},
                      BdSeqFileCase{"Long", std::string(4096, '7'), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be written costs the restart its count, not the
// session: this process goes on counting.
TEST_F(EdgeNodeTest, BdSeqCountsOnWhenTheFileCannotBeWritten) {
  const std::string path = dir_.path() + "/no/such/folder/bdseq";
  EdgeNode node(WithBdSeqFile(plant_, path), Links());
  EXPECT_EQ(BdSeqOf(node.Session().will()), 0);
  EXPECT_EQ(BdSeqOf(node.Session().will()), 1);
  EdgeNode reloaded(WithBdSeqFile(plant_, path), Links());
  EXPECT_EQ(BdSeqOf(reloaded.Session().will()), 2);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A device is born when its station answers and dies when it is slow;
// nothing of it is sent while it is dead, and nothing at all unborn.
TEST_F(EdgeNodeTest, DevicesFollowTheirStations) {
  node_.Station(plant_.lines[0], 1, true, false);
  Read(0, 5);
  EXPECT_TRUE(sent_.empty());
  node_.Connected();
  ASSERT_EQ(sent_.size(), 3u);  // station 2 is born before it answers
  EXPECT_EQ(sent_[1].topic, "spBv1.0/g/DBIRTH/e/line1-01");
  const auto birth = Decode(sent_[1]);
  ASSERT_EQ(birth.metrics_size(), 2);
  EXPECT_DOUBLE_EQ(birth.metrics(0).double_value(), 0.5);
  EXPECT_EQ(QualityOf(birth.metrics(0)), -1);  // good goes without saying
  EXPECT_TRUE(birth.metrics(1).is_null());
  EXPECT_EQ(QualityOf(birth.metrics(1)), 0);
  EXPECT_NE(birth.metrics(0).alias(), birth.metrics(1).alias());
  node_.Station(plant_.lines[0], 2, false, false);  // one failure: alive
  node_.Station(plant_.lines[0], 1, false, true);
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[3].topic, "spBv1.0/g/DDEATH/e/line1-01");
  Read(0, 6);
  EXPECT_EQ(sent_.size(), 4u);
  node_.Station(plant_.lines[0], 1, true, false);
  ASSERT_EQ(sent_.size(), 5u);
  EXPECT_EQ(sent_[4].topic, "spBv1.0/g/DBIRTH/e/line1-01");
  EXPECT_DOUBLE_EQ(Decode(sent_[4]).metrics(0).double_value(), 0.6);
}

// After every NBIRTH (a connect, a rebirth, a reload) each device is born
// before any data: one that has not answered yet null and bad, one known
// silent the same and dead right after the births.
TEST_F(EdgeNodeTest, EveryDeviceIsBornBeforeAnyData) {
  node_.Station(plant_.lines[0], 2, false, true);
  int64_t raw = 7;
  for (const std::string how : {"connect", "rebirth", "reload"}) {
    sent_.clear();
    ++raw;
    if (how == "connect") {
      node_.Connected();
    } else if (how == "rebirth") {
      kaviros::sparkplug::Payload command;
      command.add_metrics()->set_name("Node Control/Rebirth");
      command.mutable_metrics(0)->set_boolean_value(true);
      node_.Take("spBv1.0/g/NCMD/e", command.SerializeAsString(), false);
    } else {
      node_.Replant(plant_);
      // The deaths of what was born come first.
      ASSERT_EQ(sent_.size(), 1u + 4u) << how;
      EXPECT_EQ(sent_[0].topic, "spBv1.0/g/DDEATH/e/line1-01") << how;
      sent_.erase(sent_.begin());
    }
    Read(0, raw);
    EXPECT_EQ(Topics(sent_), (std::vector<std::string>{
                                 "spBv1.0/g/NBIRTH/e",
                                 "spBv1.0/g/DBIRTH/e/line1-01",
                                 "spBv1.0/g/DBIRTH/e/line1-02",
                                 "spBv1.0/g/DDEATH/e/line1-02",
                                 "spBv1.0/g/DDATA/e/line1-01",
                             }))
        << how;
    ASSERT_EQ(sent_.size(), 5u) << how;
    const auto silent = Decode(sent_[2]);
    ASSERT_EQ(silent.metrics_size(), 1) << how;
    EXPECT_TRUE(silent.metrics(0).is_null()) << how;
    EXPECT_EQ(silent.metrics(0).value_case(),
              kaviros::sparkplug::Payload::Metric::VALUE_NOT_SET)
        << how;
    EXPECT_EQ(QualityOf(silent.metrics(0)), 0) << how;
    // Read before this NBIRTH or not, the first value clears the bad.
    const auto data = Decode(sent_[4]);
    EXPECT_DOUBLE_EQ(data.metrics(0).double_value(), 0.1 * raw) << how;
    EXPECT_EQ(QualityOf(data.metrics(0)), how == "connect" ? 192 : -1) << how;
  }
  // The silent station answers: born again with its value.
  sent_.clear();
  Sample sample;
  sample.raw = 30;
  sample.value = Engineering(plant_.lines[0].variables[2], 30);
  node_.Value(plant_.lines[0], 2, sample, Quality::kGood);
  EXPECT_TRUE(sent_.empty());
  node_.Station(plant_.lines[0], 2, true, false);
  ASSERT_EQ(Topics(sent_),
            std::vector<std::string>{"spBv1.0/g/DBIRTH/e/line1-02"});
  EXPECT_DOUBLE_EQ(Decode(sent_[0]).metrics(0).double_value(), 3.0);
  EXPECT_EQ(QualityOf(Decode(sent_[0]).metrics(0)), -1);
}

// The Quality property is an Int32 in int_value, as hosts read it: 0 for
// a failed value, 500 for a stale one, 192 once it is good again.
TEST_F(EdgeNodeTest, QualityIsAnInt32WithTheHostsCodes) {
  node_.Station(plant_.lines[0], 1, true, false);
  Read(0, 1);
  node_.Connected();
  for (const auto& [quality, code] :
       std::vector<std::pair<Quality, int64_t>>{{Quality::kStale, 500},
                                                {Quality::kFailed, 0},
                                                {Quality::kGood, 192},
                                                {Quality::kGood, -1},
                                                {Quality::kFailed, 0}}) {
    sent_.clear();
    Read(0, 2 + static_cast<int64_t>(code), quality);
    ASSERT_EQ(sent_.size(), 1u) << code;
    EXPECT_EQ(QualityOf(Decode(sent_[0]).metrics(0)), code);
  }
  // A birth states every quality that is not good.
  sent_.clear();
  node_.Replant(plant_);
  ASSERT_EQ(Topics(sent_), (std::vector<std::string>{
                               "spBv1.0/g/DDEATH/e/line1-01",
                               "spBv1.0/g/DDEATH/e/line1-02",
                               "spBv1.0/g/NBIRTH/e",
                               "spBv1.0/g/DBIRTH/e/line1-01",
                               "spBv1.0/g/DBIRTH/e/line1-02",
                           }));
  EXPECT_EQ(QualityOf(Decode(sent_[3]).metrics(0)), 0);
}

// Without a file the process remembers: a reload that builds a new edge
// node goes on counting.
TEST(EdgeNodeMemoryTest, BdSeqOutlivesTheEdgeNodeWithoutAFile) {
  unsetenv("STATE_DIRECTORY");
  Plant plant = TwoStations();
  plant.broker.edgeNodeId = "memory-only";
  const auto nothing = [](const Sent&) { return true; };
  EdgeNode first(plant, {nothing, [] {}});
  EXPECT_EQ(BdSeqOf(first.Session().will()), 0);
  EXPECT_EQ(BdSeqOf(first.Session().will()), 1);
  EdgeNode reloaded(plant, {nothing, [] {}});
  EXPECT_EQ(BdSeqOf(reloaded.Session().will()), 2);
  plant.broker.edgeNodeId = "another";
  EdgeNode other(plant, {nothing, [] {}});
  EXPECT_EQ(BdSeqOf(other.Session().will()), 0);
}

// A STATE older than the last taken is news overtaken (a late will of a
// past session of the host): it neither ends nor begins a session. One of
// the same time is the will of the birth it follows.
TEST(EdgeNodeStateTest, OlderStateIsIgnored) {
  TempDir dir;
  Plant plant = TwoStations();
  plant.broker.primaryHostId = "scada";
  plant.broker.bdSeqFile = dir.path() + "/bdseq";
  std::vector<Sent> sent;
  int reconnects = 0;
  EdgeNode node(plant, {[&](const Sent& m) {
                          sent.push_back(m);
                          return true;
                        },
                        [&] { ++reconnects; }});
  node.Connected();
  const std::string topic = "spBv1.0/STATE/scada";
  const auto state = [&](const std::string& payload) {
    node.Take(topic, payload, false);
  };
  state(R"({"online": true, "timestamp": 1000})");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].topic, "spBv1.0/g/NBIRTH/e");
  const size_t births = sent.size();
  state(R"({"online": false, "timestamp": 999})");
  state(R"({"online": false})");
  state(R"({"online": false, "timestamp": -5})");
  state(R"({"online": false, "timestamp": "1001"})");
  EXPECT_EQ(reconnects, 0);
  state(R"({"online": false, "timestamp": 1000})");
  EXPECT_EQ(reconnects, 1);
  node.Disconnected();
  node.Connected();
  // The host's retained will again, then a late birth of its past session.
  state(R"({"online": false, "timestamp": 1000})");
  state(R"({"online": true, "timestamp": 500})");
  EXPECT_EQ(sent.size(), births);
  state(R"({"online": true, "timestamp": 2000})");
  EXPECT_GT(sent.size(), births);
  EXPECT_EQ(sent[births].topic, "spBv1.0/g/NBIRTH/e");
}

TEST_F(EdgeNodeTest, CommandsBecomeWritesOfTheirDevice) {
  node_.Connected();
  kaviros::sparkplug::Payload command;
  auto* byName = command.add_metrics();
  byName->set_name("v0100");
  byName->set_datatype(3);  // Int32
  byName->set_int_value(static_cast<uint32_t>(-7));
  auto* otherStation = command.add_metrics();
  otherStation->set_name("v02F0");
  otherStation->set_double_value(1);
  const auto writes = node_.Take("spBv1.0/g/DCMD/e/line1-01",
                                 command.SerializeAsString(), false);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].variable, "v0100");
  ASSERT_TRUE(writes[0].request.request);
  EXPECT_EQ(writes[0].request.request->value, -7.0);
  EXPECT_TRUE(
      node_
          .Take("spBv1.0/g/DCMD/e/line1-09", command.SerializeAsString(), false)
          .empty());
  EXPECT_TRUE(node_
                  .Take("spBv1.0/g/DCMD/e/line1-01/x",
                        command.SerializeAsString(), false)
                  .empty());
}

// After a command the host gets the metric's value once: as the data of
// the read-back when it changed, else as the answer.
TEST_F(EdgeNodeTest, CommandAnsweredByOneValue) {
  node_.Connected();
  node_.Station(plant_.lines[0], 1, true, false);
  Read(1, 100);
  kaviros::sparkplug::Payload command;
  command.add_metrics()->set_name("v0100");
  command.mutable_metrics(0)->set_double_value(20);
  const std::string payload = command.SerializeAsString();
  const std::string topic = "spBv1.0/g/DCMD/e/line1-01";
  SetResult refused;
  refused.error = "refused";
  for (const auto& [name, changes, expected] :
       std::vector<std::tuple<const char*, bool, size_t>>{
           {"refused", false, 1}, {"written", true, 1}}) {
    const size_t before = sent_.size();
    ASSERT_EQ(node_.Take(topic, payload, false).size(), 1u) << name;
    if (changes) Read(1, 200);
    node_.Result(plant_.lines[0], 1, refused);
    ASSERT_EQ(sent_.size(), before + expected) << name;
    const auto data = Decode(sent_.back());
    EXPECT_DOUBLE_EQ(data.metrics(0).double_value(), changes ? 20.0 : 10.0)
        << name;
    // A second answer without a command sends nothing.
    node_.Result(plant_.lines[0], 1, refused);
    EXPECT_EQ(sent_.size(), before + expected) << name;
  }
}

}  // namespace
}  // namespace gateway::test

// The edge node's state without a broker: what it sends when, its seq and
// bdSeq, read back with the protobuf classes of the schema.
#include "sparkplug/edge_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      return static_cast<int64_t>(metric.long_value());
    }
  }
  return -1;
}

class EdgeNodeTest : public ::testing::Test {
 protected:
  Plant plant_ = TwoStations();
  std::vector<Sent> sent_;
  bool connected_ = true;
  EdgeNode node_{plant_,
                 {[this](const Sent& m) {
                    if (connected_) sent_.push_back(m);
                    return connected_;
                  },
                  [] {}}};

  void Read(size_t variable, int64_t raw) {
    Sample sample;
    sample.raw = raw;
    sample.lastOk = true;
    node_.Value(plant_.lines[0], variable, sample, Quality::kGood);
  }
};

TEST_F(EdgeNodeTest, SeqCountsEveryMessageAndWrapsAfter255) {
  node_.Connected();
  node_.Station(plant_.lines[0], 1, true, false);
  for (int64_t raw = 0; raw < 300; ++raw) Read(0, raw);
  ASSERT_EQ(sent_.size(), 302u);  // NBIRTH, DBIRTH, 300 DDATA
  for (size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(Decode(sent_[i]).seq(), i % 256) << sent_[i].topic;
  }
  EXPECT_EQ(sent_[0].topic, "spBv1.0/g/NBIRTH/e");
  EXPECT_EQ(sent_[1].topic, "spBv1.0/g/DBIRTH/e/line1-01");
  EXPECT_EQ(sent_[2].topic, "spBv1.0/g/DDATA/e/line1-01");
}

// The will of each connection attempt carries the bdSeq its birth will;
// an attempt that failed does not use one up.
TEST_F(EdgeNodeTest, BdSeqGoesUpWithEachSession) {
  const MqttLink::Session session = node_.Session();
  EXPECT_EQ(BdSeqOf(session.will()), 0);
  EXPECT_EQ(BdSeqOf(session.will()), 0);
  node_.Connected();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(BdSeqOf(sent_[0]), 0);
  node_.Disconnected();
  const Sent will = session.will();
  EXPECT_EQ(will.topic, "spBv1.0/g/NDEATH/e");
  EXPECT_EQ(will.qos, 1);
  EXPECT_FALSE(will.retain);
  EXPECT_EQ(BdSeqOf(will), 1);
  node_.Connected();
  EXPECT_EQ(BdSeqOf(sent_.back()), 1);
  const auto goodbye = session.goodbye();
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(BdSeqOf(*goodbye), 1);
  EXPECT_FALSE(Decode(*goodbye).has_seq());
}

// A device is born when its station answers and dies when it is slow;
// nothing of it is sent while it is dead, and nothing at all unborn.
TEST_F(EdgeNodeTest, DevicesFollowTheirStations) {
  node_.Station(plant_.lines[0], 1, true, false);
  Read(0, 5);
  EXPECT_TRUE(sent_.empty());
  node_.Connected();
  ASSERT_EQ(sent_.size(), 2u);  // the station answered before the birth
  EXPECT_EQ(sent_[1].topic, "spBv1.0/g/DBIRTH/e/line1-01");
  const auto birth = Decode(sent_[1]);
  ASSERT_EQ(birth.metrics_size(), 2);
  EXPECT_DOUBLE_EQ(birth.metrics(0).double_value(), 0.5);
  EXPECT_TRUE(birth.metrics(1).is_null());
  EXPECT_NE(birth.metrics(0).alias(), birth.metrics(1).alias());
  node_.Station(plant_.lines[0], 2, false, false);  // one failure: alive
  node_.Station(plant_.lines[0], 1, false, true);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].topic, "spBv1.0/g/DDEATH/e/line1-01");
  Read(0, 6);
  EXPECT_EQ(sent_.size(), 3u);
  node_.Station(plant_.lines[0], 1, true, false);
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_DOUBLE_EQ(Decode(sent_[3]).metrics(0).double_value(), 0.6);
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

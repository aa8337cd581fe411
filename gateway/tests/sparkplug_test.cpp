// The Sparkplug B profile with real parts: mosquitto on 127.0.0.1, the
// simulator on pseudo-terminals, the gateway as a process, and a watcher
// in Python that decodes every message with code protoc made from the
// schema, independent of the gateway's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "r2600sim/simulator.h"

namespace gateway::test {
namespace {

using json = nlohmann::json;

const std::string kNode = "spBv1.0/plant/";

std::string Topic(const std::string& kind, const std::string& device = "") {
  return kNode + kind + "/hall" + (device.empty() ? "" : "/" + device);
}

const json* MetricNamed(const json& message, const std::string& name) {
  for (const json& m : message["payload"]["metrics"]) {
    if (m["name"] == name) return &m;
  }
  return nullptr;
}

class SparkplugTest : public HallTest {
 protected:
  void SetUp() override {
    // A persistent session: what is published while the broker restarts
    // waits for it.
    ASSERT_NO_FATAL_FAILURE(StartParts({true, true, "spBv1.0/#"}));
    watcher_ = std::make_unique<Process>(
        PYTHON_PROGRAM,
        std::vector<std::string>{SPARKPLUG_WATCH, "--port",
                                 std::to_string(port_), "--schema-dir",
                                 SPARKPLUG_SCHEMA_DIR, "watch", "--out",
                                 Watched(), "--client-id", "watcher"},
        dir_.path() + "/watcher.log");
    ASSERT_TRUE(WaitForFile(Watched(), [](const std::string& text) {
      return text.find("\"ready\"") != std::string::npos;
    })) << ReadAll(dir_.path() + "/watcher.log");
  }

  void TearDown() override {
    if (gateway_) gateway_->Signal(SIGKILL);
    gateway_.reset();
    // What a host would misread, whatever the test looked at.
    for (const json& m : Messages()) {
      if (m.contains("payload") && m["payload"].contains("faults")) {
        ADD_FAILURE() << "a host misreads " << m.dump();
      }
    }
    watcher_.reset();
    HallTest::TearDown();
  }

  std::string MoreOnFailure() const override {
    return "watcher:\n" + ReadAll(Watched()) +
           ReadAll(dir_.path() + "/watcher.log");
  }

  std::string Watched() const { return dir_.path() + "/watched.jsonl"; }

  // Two lines, three stations; station 03 is named in the plant file.
  std::string Plant(const std::string& broker = "") const {
    const std::string line = "timeout_ms = 200\nslow_poll_ms = 1000\n";
    return "[gateway]\nname = \"hall\"\n[broker]\nhost = \"127.0.0.1\"\n"
           "port = " +
           std::to_string(port_) +
           "\nprofile = \"sparkplug\"\ngroup_id = \"plant\"\n" + broker +
           "[[line]]\nname = \"line1\"\nport = \"" + dir_.path() +
           "/line1\"\n" + line +
           "[[line.variable]]\nname = \"temperature\"\naddress = \"01F0\"\n"
           "scale = 0.1\nunit = \"degC\"\ninterval_ms = 100\n"
           "[[line.variable]]\nname = \"output\"\naddress = \"01F2\"\n"
           "unit = \"%\"\ninterval_ms = 100\n"
           "[[line.variable]]\nname = \"target\"\naddress = \"0100\"\n"
           "scale = 0.1\nwritable = true\nmin = 0\nmax = 300\n"
           "interval_ms = 300\n"
           "[[line.variable]]\nname = \"alarm\"\naddress = \"0109\"\n"
           "interval_ms = 500\n"
           "[[line.variable]]\nname = \"temperature2\"\naddress = \"02F0\"\n"
           "scale = 0.1\ninterval_ms = 100\n"
           "[[line]]\nname = \"line2\"\nport = \"" +
           dir_.path() + "/line2\"\n" + line +
           "devices = { \"03\" = \"oven\" }\n"
           "[[line.variable]]\nname = \"temperature\"\naddress = \"03F0\"\n"
           "scale = 0.1\ninterval_ms = 100\n";
  }

  // `environment` ("NAME=value") is set through env(1).
  void StartGateway(const std::string& plant,
                    std::vector<std::string> extra = {},
                    std::vector<std::string> environment = {}) {
    StartGatewayOn(plant, std::move(extra), std::move(environment));
  }

  // Every decoded message so far, in the order the watcher got them.
  std::vector<json> Messages() const {
    std::vector<json> all;
    std::istringstream lines(ReadAll(Watched()));
    std::string line;
    while (std::getline(lines, line)) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("topic")) all.push_back(j);
    }
    return all;
  }

  // The index of the first message on `topic` at or after `from` that
  // `match` accepts.
  std::optional<size_t> WaitFor(
      const std::string& topic, size_t from = 0,
      const std::function<bool(const json&)>& match = nullptr) {
    std::optional<size_t> found;
    const bool seen = WaitForFile(Watched(), [&](const std::string&) {
      const std::vector<json> all = Messages();
      for (size_t i = from; i < all.size(); ++i) {
        if (all[i]["topic"] == topic && (!match || match(all[i]))) {
          found = i;
          return true;
        }
      }
      return false;
    });
    if (!seen) ADD_FAILURE() << "nothing on " << topic << " from " << from;
    return found;
  }

  // A metric's value as a host knows it: its last birth, then the data
  // that came after it by alias.
  static std::optional<json> Known(const std::vector<json>& all,
                                   const std::string& device,
                                   const std::string& metric) {
    std::optional<json> value;
    std::optional<uint64_t> alias;
    for (const json& m : all) {
      if (m["topic"] == Topic("DBIRTH", device)) {
        const json* birth = MetricNamed(m, metric);
        if (birth == nullptr) continue;
        alias = (*birth)["alias"].get<uint64_t>();
        value = (*birth)["value"];
      } else if (alias && m["topic"] == Topic("DDATA", device)) {
        for (const json& d : m["payload"]["metrics"]) {
          if (d["alias"] == *alias) value = d["value"];
        }
      }
    }
    return value;
  }

  bool WaitKnown(const std::string& device, const std::string& metric,
                 const json& expected) {
    return WaitForFile(Watched(), [&](const std::string&) {
      return Known(Messages(), device, metric) == expected;
    });
  }

  // Runs the Python side to send a command: metrics as
  // "name=Type:value" or "#alias=Type:value".
  void Command(const std::string& topic,
               const std::vector<std::string>& metrics, bool retain = false) {
    std::vector<std::string> args{SPARKPLUG_WATCH,
                                  "--port",
                                  std::to_string(port_),
                                  "--schema-dir",
                                  SPARKPLUG_SCHEMA_DIR,
                                  "command",
                                  "--topic",
                                  topic};
    if (retain) args.push_back("--retain");
    for (const std::string& m : metrics) {
      args.push_back("--metric");
      args.push_back(m);
    }
    Process sender(PYTHON_PROGRAM, args, dir_.path() + "/command.log");
    ASSERT_EQ(sender.Wait(), 0) << ReadAll(dir_.path() + "/command.log");
  }

  // Node messages from `from` on: each seq one more than the one before,
  // counting from 0 at each NBIRTH, modulo 256. NDEATH carries none.
  static void ExpectSeqContinuity(const std::vector<json>& all, size_t from) {
    std::optional<uint64_t> last;
    for (size_t i = from; i < all.size(); ++i) {
      const std::string topic = all[i]["topic"];
      if (!topic.starts_with(kNode) || topic.find("CMD/") != std::string::npos)
        continue;
      const json& seq = all[i]["payload"]["seq"];
      if (topic.starts_with(kNode + "NDEATH/")) {
        EXPECT_TRUE(seq.is_null()) << all[i].dump();
        last.reset();
        continue;
      }
      ASSERT_TRUE(seq.is_number()) << all[i].dump();
      if (topic.starts_with(kNode + "NBIRTH/")) {
        EXPECT_EQ(seq, 0) << all[i].dump();
      } else if (last) {
        EXPECT_EQ(seq.get<uint64_t>(), (*last + 1) % 256) << all[i].dump();
      }
      last = seq.get<uint64_t>();
    }
  }

  // After the NBIRTH at `nbirth`, up to the next one: every DBIRTH before
  // any data, and the devices born.
  static std::set<std::string> ExpectBirthsBeforeData(
      const std::vector<json>& all, size_t nbirth) {
    std::set<std::string> born;
    bool data = false;
    for (size_t i = nbirth + 1; i < all.size(); ++i) {
      const std::string topic = all[i]["topic"];
      if (topic.starts_with(kNode + "NBIRTH/")) break;
      if (topic.starts_with(kNode + "DBIRTH/")) {
        EXPECT_FALSE(data) << "a birth after data: " << all[i].dump();
        born.insert(topic.substr(topic.rfind('/') + 1));
      } else if (topic.starts_with(kNode + "DDATA/")) {
        data = true;
      }
    }
    return born;
  }

  static int64_t BdSeq(const json& message) {
    const json* m = MetricNamed(message, "bdSeq");
    return m == nullptr ? -1 : (*m)["value"].get<int64_t>();
  }

  std::unique_ptr<Process> watcher_;
};

TEST_F(SparkplugTest, BirthsThenDataByExceptionInSequence) {
  StartGateway(Plant());
  const auto nbirth = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(nbirth);
  for (const auto& [device, metric, value] :
       std::vector<std::tuple<std::string, std::string, json>>{
           {"line1-01", "temperature", 20.5},
           {"line1-01", "output", 40},
           {"line1-01", "target", 75.0},
           {"line1-02", "temperature2", -1.2},
           {"oven", "temperature", 33.3}}) {
    EXPECT_TRUE(WaitKnown(device, metric, value)) << device << "/" << metric;
  }
  const std::vector<json> all = Messages();
  const json& node = all[*nbirth];
  EXPECT_EQ(node["payload"]["seq"], 0);
  ASSERT_NE(MetricNamed(node, "bdSeq"), nullptr);
  EXPECT_EQ((*MetricNamed(node, "bdSeq"))["datatype"], 4);  // Int64
  const json* rebirth = MetricNamed(node, "Node Control/Rebirth");
  ASSERT_NE(rebirth, nullptr);
  EXPECT_EQ((*rebirth)["datatype"], 11);  // Boolean
  EXPECT_EQ((*rebirth)["value"], false);

  // Births name every metric with its type, properties and an alias
  // unique on the node.
  std::set<uint64_t> aliases;
  size_t births = 0;
  for (const json& m : all) {
    if (!m["topic"].get<std::string>().starts_with(kNode + "DBIRTH/")) continue;
    ++births;
    for (const json& metric : m["payload"]["metrics"]) {
      EXPECT_TRUE(aliases.insert(metric["alias"].get<uint64_t>()).second)
          << m.dump();
      EXPECT_TRUE(metric["name"].is_string());
      EXPECT_TRUE(metric["datatype"].is_number());
    }
  }
  EXPECT_EQ(births, 3u);
  EXPECT_EQ(ExpectBirthsBeforeData(all, *nbirth),
            (std::set<std::string>{"line1-01", "line1-02", "oven"}));
  const auto birth = WaitFor(Topic("DBIRTH", "line1-01"));
  ASSERT_TRUE(birth);
  const json* temperature = MetricNamed(all[*birth], "temperature");
  ASSERT_NE(temperature, nullptr);
  EXPECT_EQ((*temperature)["datatype"], 10);  // Double
  EXPECT_EQ((*temperature)["properties"]["unit"], "degC");
  EXPECT_EQ((*temperature)["properties"]["scale"], 0.1);
  EXPECT_EQ((*temperature)["properties"]["writable"], false);
  const json* output = MetricNamed(all[*birth], "output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ((*output)["datatype"], 4);  // integral scaling: Int64
  const json* target = MetricNamed(all[*birth], "target");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ((*target)["properties"]["writable"], true);
  EXPECT_EQ((*target)["properties"]["max"], 300.0);

  // A change comes as data, by alias alone.
  const json alias = (*temperature)["alias"];
  const size_t from = Messages().size();
  sim1_->controller().SetCycle(0x01, {215, 210, 40, -5});
  const auto data = WaitFor(Topic("DDATA", "line1-01"), from);
  ASSERT_TRUE(data);
  const std::vector<json> after = Messages();
  const json& changed = after[*data]["payload"]["metrics"][0];
  EXPECT_TRUE(changed["name"].is_null()) << after[*data].dump();
  EXPECT_EQ(changed["alias"], alias);
  EXPECT_EQ(changed["value"], 21.5);
  ExpectSeqContinuity(after, *nbirth);
}

TEST_F(SparkplugTest, RebirthOnNodeControl) {
  StartGateway(Plant());
  const auto first = WaitFor(Topic("DBIRTH", "oven"));
  ASSERT_TRUE(first);
  const size_t from = Messages().size();
  Command(Topic("NCMD"), {"Node Control/Rebirth=Boolean:true"});
  const auto nbirth = WaitFor(Topic("NBIRTH"), from);
  ASSERT_TRUE(nbirth);
  for (const char* device : {"line1-01", "line1-02", "oven"}) {
    EXPECT_TRUE(WaitFor(Topic("DBIRTH", device), *nbirth)) << device;
  }
  const std::vector<json> all = Messages();
  EXPECT_EQ(BdSeq(all[*nbirth]), 0);  // the same session
  ExpectSeqContinuity(all, 0);
  // Values are born again as they are.
  EXPECT_EQ(Known(all, "oven", "temperature"), json(33.3));
}

struct StopCase {
  const char* name;
  int signal;
};

class NodeDeathTest : public SparkplugTest,
                      public ::testing::WithParamInterface<StopCase> {};

// The will (after a kill) and a clean stop both carry the session's bdSeq.
TEST_P(NodeDeathTest, CarriesTheBirthsBdSeq) {
  StartGateway(Plant());
  const auto nbirth = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(nbirth);
  ASSERT_TRUE(WaitFor(Topic("DBIRTH", "oven")));
  const size_t from = Messages().size();
  gateway_->Signal(GetParam().signal);
  const int status = gateway_->Wait();
  if (GetParam().signal == SIGTERM) {
    EXPECT_EQ(status, 0);
  }
  const auto death = WaitFor(Topic("NDEATH"), from);
  ASSERT_TRUE(death);
  const std::vector<json> all = Messages();
  EXPECT_EQ(BdSeq(all[*death]), BdSeq(all[*nbirth]));
  EXPECT_TRUE(all[*death]["payload"]["seq"].is_null());
  ExpectSeqContinuity(all, 0);
}

INSTANTIATE_TEST_SUITE_P(Sparkplug, NodeDeathTest,
                         ::testing::Values(StopCase{"Will", SIGKILL},
                                           StopCase{"CleanStop", SIGTERM}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SparkplugTest, ReconnectIsANewSessionWithTheNextBdSeq) {
  StartGateway(Plant());
  const auto first = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitFor(Topic("DBIRTH", "oven")));
  const size_t from = Messages().size();
  broker_->Kill(SIGTERM);
  // The loss is in the log, whichever part of the link saw it first.
  EXPECT_TRUE(WaitForLog("lost the broker"));
  ASSERT_TRUE(broker_->Start());
  const auto second = WaitFor(Topic("NBIRTH"), from);
  ASSERT_TRUE(second);
  for (const char* device : {"line1-01", "line1-02", "oven"}) {
    EXPECT_TRUE(WaitFor(Topic("DBIRTH", device), *second)) << device;
  }
  const std::vector<json> all = Messages();
  EXPECT_EQ(BdSeq(all[*second]), BdSeq(all[*first]) + 1);
  ExpectSeqContinuity(all, *second);
}

TEST_F(SparkplugTest, DeviceCommandIsWrittenOnceAndReadBack) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitKnown("line1-01", "target", 75.0));
  const uint64_t writes = sim1_->controller().Counters().writes;
  Command(Topic("DCMD", "line1-01"), {"target=Double:55.5"});
  EXPECT_TRUE(WaitKnown("line1-01", "target", 55.5));
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 555u);
  EXPECT_EQ(sim1_->controller().Counters().writes, writes + 1);
  // By alias, as a host that knows the birth sends it; an integer type.
  const auto birth = WaitFor(Topic("DBIRTH", "line1-01"));
  ASSERT_TRUE(birth);
  const std::vector<json> all = Messages();
  const json* target = MetricNamed(all[*birth], "target");
  ASSERT_NE(target, nullptr);
  Command(
      Topic("DCMD", "line1-01"),
      {"#" + std::to_string((*target)["alias"].get<uint64_t>()) + "=Int32:60"});
  EXPECT_TRUE(WaitKnown("line1-01", "target", 60.0));
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 600u);
  EXPECT_EQ(sim1_->controller().Counters().writes, writes + 2);
}

struct RefusedCommand {
  const char* name;
  std::string device;
  std::string metric;  // "" for a payload that is not Sparkplug
  bool retain;
  bool readOnly;
  const char* log;  // part of the gateway's log line
};

void PrintTo(const RefusedCommand& c, std::ostream* out) { *out << c.name; }

class RefusedCommandTest
    : public SparkplugTest,
      public ::testing::WithParamInterface<RefusedCommand> {};

TEST_P(RefusedCommandTest, ChangesNothing) {
  const RefusedCommand& c = GetParam();
  // The broker marks a message retained only for a subscription made after
  // it was published: the gateway comes after it.
  if (c.retain) Command(Topic("DCMD", c.device), {c.metric}, true);
  const uint64_t writes = sim1_->controller().Counters().writes;
  StartGateway(Plant(), c.readOnly ? std::vector<std::string>{"--read-only"}
                                   : std::vector<std::string>{});
  ASSERT_TRUE(WaitKnown("line1-01", "target", 75.0));
  if (c.metric.empty()) {
    client_->Publish(Topic("DCMD", c.device), std::string("\xff\xff\x01", 3));
  } else if (!c.retain) {
    Command(Topic("DCMD", c.device), {c.metric});
  }
  EXPECT_TRUE(WaitForLog(c.log));
  EXPECT_EQ(sim1_->controller().Counters().writes, writes);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 750u);
  EXPECT_EQ(Known(Messages(), "line1-01", "target"), json(75.0));
}

INSTANTIATE_TEST_SUITE_P(
    Sparkplug, RefusedCommandTest,
    ::testing::Values(
        RefusedCommand{"AboveMax", "line1-01", "target=Double:300.5", false,
                       false, "target refused: value 300.5"},
        RefusedCommand{"NotWritable", "line1-01", "alarm=Int64:1", false, false,
                       "alarm refused: variable alarm is not writable"},
        RefusedCommand{"CycleValue", "line1-01", "temperature=Double:20", false,
                       false,
                       "temperature refused: variable temperature is "
                       "not writable"},
        RefusedCommand{"ReadOnlyGateway", "line1-01", "target=Double:50", false,
                       true, "target refused: the gateway runs read-only"},
        RefusedCommand{"Retained", "line1-01", "target=Double:50", true, false,
                       "target refused: "},
        RefusedCommand{"UnknownMetric", "line1-01", "nosuch=Double:1", false,
                       false, "refused: no metric nosuch"},
        RefusedCommand{"OtherStationsMetric", "line1-02", "target=Double:50",
                       false, false, "refused: no metric target"},
        RefusedCommand{"UnknownDevice", "line1-09", "target=Double:50", false,
                       false, "line1-09 refused: no such device"},
        RefusedCommand{"NotANumber", "line1-01", "target=String:hot", false,
                       false, "not a number or a boolean"},
        RefusedCommand{"NotSparkplug", "line1-01", "", false, false,
                       "not a Sparkplug B payload"}),
    [](const auto& info) { return std::string(info.param.name); });

// A station that stops answering dies; when it answers again it is born
// again with its values.
TEST_F(SparkplugTest, SilentStationDiesAndIsBornAgain) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitKnown("oven", "temperature", 33.3));
  const size_t from = Messages().size();
  sim2_->SetReplyHook([](std::span<const uint8_t>, const r2600sim::Outcome&) {
    return r2600sim::Injected{};  // says nothing
  });
  const auto death = WaitFor(Topic("DDEATH", "oven"), from);
  ASSERT_TRUE(death);
  // Before it died its values went bad, which the host reads as an Int32.
  const std::vector<json> dying = Messages();
  std::set<int64_t> qualities;
  for (size_t i = from; i < *death; ++i) {
    if (dying[i]["topic"] != Topic("DDATA", "oven")) continue;
    for (const json& m : dying[i]["payload"]["metrics"]) {
      if (!m["properties"].contains("Quality")) continue;
      EXPECT_EQ(m["property_types"]["Quality"], 3) << dying[i].dump();
      qualities.insert(m["properties"]["Quality"].get<int64_t>());
    }
  }
  EXPECT_EQ(qualities, (std::set<int64_t>{0})) << "the bad code";
  sim2_->controller().SetCycle(0x03, {340, 300, 10, 40});
  sim2_->SetReplyHook(nullptr);
  const auto birth = WaitFor(Topic("DBIRTH", "oven"), *death);
  ASSERT_TRUE(birth);
  EXPECT_TRUE(WaitKnown("oven", "temperature", 34.0));
  const std::vector<json> all = Messages();
  // The other line's devices never died.
  for (size_t i = from; i < all.size(); ++i) {
    EXPECT_FALSE(all[i]["topic"].get<std::string>().starts_with(
        kNode + "DDEATH/hall/line1"))
        << all[i].dump();
  }
  ExpectSeqContinuity(all, 0);
}

// A reload is a rebirth in the same session: every device dies, the node
// is born again, and every device with its metrics as they are now, the
// kept line's values included, before any data.
TEST_F(SparkplugTest, ReloadBirthsTheNewModel) {
  StartGateway(Plant());
  const auto first = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitKnown("oven", "temperature", 33.3));
  // The kept line's value must be known before the reload for its birth
  // to carry it: a station not heard yet is born null.
  ASSERT_TRUE(WaitKnown("line1-01", "temperature", 20.5));
  const size_t from = Messages().size();
  dir_.Write("plant.toml",
             Plant() +
                 "[[line.variable]]\nname = \"setpoint\"\n"
                 "address = \"03F1\"\nscale = 0.1\ninterval_ms = 100\n");
  gateway_->Signal(SIGHUP);
  ASSERT_TRUE(WaitFor(Topic("DDEATH", "line1-01"), from));
  const auto second = WaitFor(Topic("NBIRTH"), from);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitFor(Topic("DBIRTH", "oven"), *second));
  const auto line1 = WaitFor(Topic("DBIRTH", "line1-01"), *second);
  ASSERT_TRUE(line1);
  // The changed line starts afresh: its values follow the births as data.
  EXPECT_TRUE(WaitKnown("oven", "setpoint", 30.0));
  EXPECT_TRUE(WaitKnown("oven", "temperature", 33.3));
  const std::vector<json> all = Messages();
  EXPECT_EQ(BdSeq(all[*second]), BdSeq(all[*first]));
  EXPECT_EQ(ExpectBirthsBeforeData(all, *second),
            (std::set<std::string>{"line1-01", "line1-02", "oven"}));
  // The kept line is born with its values.
  const json* temperature = MetricNamed(all[*line1], "temperature");
  ASSERT_NE(temperature, nullptr);
  EXPECT_EQ((*temperature)["value"], 20.5);
  ExpectSeqContinuity(all, 0);
}

// With a primary host, births wait for its STATE; when it goes offline the
// node ends its session and is born again, in a new one, once it is back.
TEST_F(SparkplugTest, PrimaryHostStateGatesBirths) {
  StartGateway(Plant("primary_host_id = \"scada\"\n"));
  ASSERT_TRUE(WaitForLog("births wait for the STATE of primary host scada"));
  EXPECT_TRUE(sim1_->WaitForTelegrams(10));
  for (const json& m : Messages()) {
    EXPECT_FALSE(m["topic"].get<std::string>().starts_with(kNode)) << m.dump();
  }
  const std::string state = "spBv1.0/STATE/scada";
  client_->Publish(state, R"({"online": true, "timestamp": 1})", true);
  const auto first = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitFor(Topic("DBIRTH", "oven"), *first));
  client_->Publish(state, R"({"online": false, "timestamp": 2})", true);
  const auto death = WaitFor(Topic("NDEATH"), *first);
  ASSERT_TRUE(death);
  client_->Publish(state, R"({"online": true, "timestamp": 3})", true);
  const auto second = WaitFor(Topic("NBIRTH"), *death);
  ASSERT_TRUE(second);
  const std::vector<json> all = Messages();
  EXPECT_EQ(BdSeq(all[*death]), BdSeq(all[*first]));
  EXPECT_EQ(BdSeq(all[*second]), BdSeq(all[*first]) + 1);
  ExpectSeqContinuity(all, 0);
}

// A station that is silent when the node is born is born with the others,
// its metrics null and bad (Quality 0, an Int32), before any data, and
// dies right after the births. The primary host holds the births back
// until the gateway knows the station to be silent.
TEST_F(SparkplugTest, SilentStationIsBornNullAndBadThenDies) {
  StartGateway(Plant("primary_host_id = \"scada\"\n") +
               "[[line.variable]]\nname = \"pressure\"\naddress = \"04F0\"\n"
               "interval_ms = 100\n");
  ASSERT_TRUE(WaitForLog("sparkplug: device line2-04 is dead"));
  client_->Publish("spBv1.0/STATE/scada", R"({"online": true, "timestamp": 1})",
                   true);
  const auto nbirth = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(nbirth);
  const auto death = WaitFor(Topic("DDEATH", "line2-04"), *nbirth);
  ASSERT_TRUE(death);
  // Data that follows comes after the births.
  const size_t from = Messages().size();
  sim2_->controller().SetCycle(0x03, {340, 300, 10, 40});
  ASSERT_TRUE(WaitFor(Topic("DDATA", "oven"), from));
  const std::vector<json> all = Messages();
  EXPECT_EQ(
      ExpectBirthsBeforeData(all, *nbirth),
      (std::set<std::string>{"line1-01", "line1-02", "oven", "line2-04"}));
  const auto birth = WaitFor(Topic("DBIRTH", "line2-04"), *nbirth);
  ASSERT_TRUE(birth);
  EXPECT_LT(*birth, *death);
  const json* pressure = MetricNamed(all[*birth], "pressure");
  ASSERT_NE(pressure, nullptr);
  EXPECT_EQ((*pressure)["is_null"], true);
  EXPECT_TRUE((*pressure)["value"].is_null());
  EXPECT_EQ((*pressure)["properties"]["Quality"], 0);
  EXPECT_EQ((*pressure)["property_types"]["Quality"], 3);
  // The deaths come after every birth.
  for (size_t i = *nbirth; i < *death; ++i) {
    EXPECT_FALSE(
        all[i]["topic"].get<std::string>().starts_with(kNode + "DDEATH/"))
        << all[i].dump();
  }
  ExpectSeqContinuity(all, *nbirth);
}

struct RestartCase {
  const char* name;
  bool inPlantFile;  // else in $STATE_DIRECTORY
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class BdSeqRestartTest : public SparkplugTest,
                         public ::testing::WithParamInterface<RestartCase> {
 protected:
  std::string StateFile() const {
    return dir_.path() +
           (GetParam().inPlantFile ? "/state/bdseq" : "/state/bdseq-hall");
  }
  void Start() {
    if (GetParam().inPlantFile) {
      StartGateway(Plant("bdseq_file = \"" + dir_.path() + "/state/bdseq\"\n"));
    } else {
      StartGateway(Plant(), {}, {"STATE_DIRECTORY=" + dir_.path() + "/state"});
    }
  }
};

// A restart goes on from the bdSeq of the last run; the will of the new
// run matches its own birth.
TEST_P(BdSeqRestartTest, GoesOnAfterARestart) {
  std::filesystem::create_directory(dir_.path() + "/state");
  Start();
  const auto first = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(first);
  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->Wait(), 0);
  const auto goodbye = WaitFor(Topic("NDEATH"), *first);
  ASSERT_TRUE(goodbye);
  Start();
  const auto second = WaitFor(Topic("NBIRTH"), *goodbye);
  ASSERT_TRUE(second);
  gateway_->Signal(SIGKILL);
  gateway_->Wait();
  const auto will = WaitFor(Topic("NDEATH"), *second);
  ASSERT_TRUE(will);
  const std::vector<json> all = Messages();
  EXPECT_EQ(BdSeq(all[*goodbye]), BdSeq(all[*first]));
  EXPECT_EQ(BdSeq(all[*second]), BdSeq(all[*first]) + 1);
  EXPECT_EQ(BdSeq(all[*will]), BdSeq(all[*second]));
  EXPECT_EQ(ReadAll(StateFile()), std::to_string(BdSeq(all[*second])) + "\n");
}

// A file that holds no bdSeq is not a reason to stay down: the count
// starts at 0, with a warning, and the file is made good.
TEST_P(BdSeqRestartTest, CorruptFileStartsAtZero) {
  std::filesystem::create_directory(dir_.path() + "/state");
  std::ofstream(StateFile()) << "17\n\n\xff garbage";
  Start();
  const auto nbirth = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(nbirth);
  EXPECT_EQ(BdSeq(Messages()[*nbirth]), 0);
  EXPECT_TRUE(WaitForLog(StateFile() + " holds no number from 0 to 255"));
  EXPECT_EQ(ReadAll(StateFile()), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sparkplug, BdSeqRestartTest,
    ::testing::Values(RestartCase{"PlantFile", true},
                      RestartCase{"StateDirectory", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An "offline" older than the STATE the node was born on is a late will of
// a past session of the host: it must not end this session.
TEST_F(SparkplugTest, OlderStateIsIgnored) {
  StartGateway(Plant("primary_host_id = \"scada\"\n"));
  ASSERT_TRUE(WaitForLog("births wait for the STATE of primary host scada"));
  const std::string state = "spBv1.0/STATE/scada";
  client_->Publish(state, R"({"online": true, "timestamp": 2000})", true);
  const auto first = WaitFor(Topic("NBIRTH"));
  ASSERT_TRUE(first);
  client_->Publish(state, R"({"online": false, "timestamp": 1000})", false);
  EXPECT_TRUE(WaitForLog("(offline, 1000) ignored: older than the last, 2000"));
  // Still the same session: a rebirth asked for now is the next birth.
  const size_t from = Messages().size();
  Command(Topic("NCMD"), {"Node Control/Rebirth=Boolean:true"});
  const auto again = WaitFor(Topic("NBIRTH"), from);
  ASSERT_TRUE(again);
  const std::vector<json> all = Messages();
  for (size_t i = *first; i < *again; ++i) {
    EXPECT_NE(all[i]["topic"], Topic("NDEATH")) << all[i].dump();
  }
  EXPECT_EQ(BdSeq(all[*again]), BdSeq(all[*first]));
}

// With [store], what was read while the broker was away comes after the
// births of the next session as historical data, each in a payload of its
// own, with the time it was read, in time order per metric.
TEST_F(SparkplugTest, StoredValuesComeAsHistoricalDataAfterTheBirths) {
  StartGateway(Plant("[store]\npath = \"" + dir_.path() + "\"\n"));
  ASSERT_TRUE(WaitFor(Topic("DBIRTH", "oven")));
  broker_->Kill(SIGTERM);
  const size_t from = Messages().size();
  sim1_->controller().SetFrozen(true);
  std::vector<double> outage;
  for (int i = 0; i < 10; ++i) {
    sim1_->controller().SetCycle(0x01,
                                 {static_cast<int16_t>(300 + i), 210, 40, -5});
    outage.push_back((300 + i) / 10.0);
    ASSERT_TRUE(sim1_->WaitForTelegrams(sim1_->Telegrams() + 4));
  }
  ASSERT_TRUE(broker_->Start());
  const auto birth = WaitFor(Topic("NBIRTH"), from);
  ASSERT_TRUE(birth);
  const auto deviceBirth = WaitFor(Topic("DBIRTH", "line1-01"), *birth);
  ASSERT_TRUE(deviceBirth);
  const std::vector<json> births = Messages();
  const json* temperature = MetricNamed(births[*deviceBirth], "temperature");
  ASSERT_NE(temperature, nullptr);
  const uint64_t alias = (*temperature)["alias"].get<uint64_t>();
  // Every value of the outage arrives as history.
  const auto historyOf = [&](const std::vector<json>& all) {
    std::vector<json> found;
    for (const json& m : all) {
      if (m["topic"] != Topic("DDATA", "line1-01")) continue;
      for (const json& d : m["payload"]["metrics"]) {
        if (d["is_historical"] == true && d["alias"] == alias) {
          found.push_back(d);
        }
      }
    }
    return found;
  };
  ASSERT_TRUE(WaitForFile(Watched(), [&](const std::string&) {
    std::set<double> values;
    for (const json& d : historyOf(Messages())) {
      if (d["value"].is_number()) values.insert(d["value"].get<double>());
    }
    for (const double v : outage) {
      if (!values.count(v)) return false;
    }
    return true;
  }));
  const std::vector<json> all = Messages();
  uint64_t last = 0;
  // This session's: the first session had history too, of the values read
  // before its first connect.
  for (size_t i = from; i < all.size(); ++i) {
    const json& m = all[i];
    if (!m["topic"].get<std::string>().starts_with(kNode + "DDATA")) continue;
    size_t historical = 0;
    for (const json& d : m["payload"]["metrics"]) {
      historical += d["is_historical"] == true;
      if (d["is_historical"] == true && d["alias"] == alias) {
        // After the births of the new session; read times in order.
        EXPECT_GT(i, *deviceBirth);
        EXPECT_GE(d["timestamp"].get<uint64_t>(), last);
        last = d["timestamp"].get<uint64_t>();
      }
    }
    // Never mixed with live metrics.
    EXPECT_TRUE(historical == 0 || historical == m["payload"]["metrics"].size())
        << m.dump();
  }
  ExpectSeqContinuity(all, *birth);
}

}  // namespace
}  // namespace gateway::test

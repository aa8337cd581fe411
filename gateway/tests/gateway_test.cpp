// The gateway with real parts: mosquitto on 127.0.0.1, the simulator on
// pseudo-terminals (two lines, three stations), the gateway as a process.
#include "gateway.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "harness.h"
#include "plant/plant.h"
#include "process.h"
#include "r2600sim/simulator.h"

namespace gateway::test {
namespace {

using json = nlohmann::json;
using r2600sim::Simulator;

const std::string kBase = "kaviros/hall";
// The pace of a silent station in the suite's plant.
constexpr int kSlowPollMs = 1000;

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class GatewayTest : public HallTest {
 protected:
  void SetUp() override { StartParts({}); }

  std::string Header() const {
    return "[gateway]\nname = \"hall\"\n[broker]\nhost = \"127.0.0.1\"\n"
           "port = " +
           std::to_string(port_) + "\n";
  }

  std::string Line(const std::string& name, const std::string& extra = "") {
    return "[[line]]\nname = \"" + name + "\"\nport = \"" + dir_.path() + "/" +
           name + "\"\ntimeout_ms = 200\nslow_poll_ms = " +
           std::to_string(kSlowPollMs) + "\n" + extra;
  }

  static std::string Var(const std::string& name, const std::string& address,
                         const std::string& extra = "") {
    return "[[line.variable]]\nname = \"" + name + "\"\naddress = \"" +
           address + "\"\n" + extra;
  }

  // Two lines, three stations.
  std::string Plant() {
    return Header() + Line("line1") +
           Var("temperature", "01F0",
               "scale = 0.1\nunit = \"degC\"\ninterval_ms = 100\n") +
           Var("setpoint", "01F1", "scale = 0.1\ninterval_ms = 100\n") +
           Var("output", "01F2", "unit = \"%\"\ninterval_ms = 100\n") +
           Var("target", "0100",
               "scale = 0.1\nwritable = true\nmin = 0\nmax = 300\n"
               "interval_ms = 300\n") +
           Var("alarm", "0109", "interval_ms = 500\n") +
           Var("temperature2", "02F0", "scale = 0.1\ninterval_ms = 100\n") +
           Line("line2") +
           Var("temperature", "03F0", "scale = 0.1\ninterval_ms = 100\n");
  }

  std::string Log() const { return dir_.path() + "/gateway.log"; }

  bool WaitForLog(const std::string& text) const {
    return WaitForFileText(Log(), text);
  }

  void StartGateway(const std::string& plant,
                    std::vector<std::string> extra = {}) {
    StartGatewayOn(plant, std::move(extra));
  }

  std::optional<json> WaitValue(
      const std::string& topic, size_t from = 0,
      const std::function<bool(const json&)>& match = nullptr) {
    const auto m = client_->WaitForMessage(topic, from, match);
    if (!m) {
      ADD_FAILURE() << "no message on " << topic;
      return std::nullopt;
    }
    return json::parse(m->payload);
  }

  std::optional<json> WaitGood(const std::string& topic, size_t from = 0) {
    return WaitValue(topic, from,
                     [](const json& j) { return j["quality"] == "good"; });
  }

  // Publishes a write request and waits for its result.
  std::optional<json> Write(const std::string& variable,
                            const std::string& payload, const std::string& id) {
    const size_t from = client_->Count();
    client_->Publish(kBase + "/" + variable + "/set", payload);
    return WaitValue(kBase + "/" + variable + "/set/result", from,
                     [&](const json& j) { return j["id"] == id; });
  }
};

TEST_F(GatewayTest, ScaledValuesArriveRetained) {
  StartGateway(Plant());
  ASSERT_TRUE(client_->WaitForText(kBase + "/status", "online"));
  for (const auto& [topic, raw, value] :
       std::vector<std::tuple<std::string, int, double>>{
           {"line1/temperature", 205, 20.5},
           {"line1/setpoint", 210, 21.0},
           {"line1/output", 40, 40},
           {"line1/target", 750, 75.0},
           {"line1/temperature2", -12, -1.2},
           {"line2/temperature", 333, 33.3}}) {
    // A subscriber that comes after the value was published gets it from
    // the broker, retained; one already subscribed would get it live.
    ASSERT_TRUE(WaitGood(kBase + "/" + topic)) << topic;
    Client late(port_, kBase + "/" + topic);
    ASSERT_TRUE(late.Ready());
    const auto m = late.WaitForMessage(
        kBase + "/" + topic, 0, [](auto& j) { return j["quality"] == "good"; });
    ASSERT_TRUE(m) << topic;
    const json j = json::parse(m->payload);
    EXPECT_EQ(j["raw"], raw) << topic;
    EXPECT_DOUBLE_EQ(j["value"].get<double>(), value) << topic;
    EXPECT_TRUE(j["ts"].get<std::string>().ends_with("Z"));
    if (topic == "line1/temperature") {
      EXPECT_TRUE(m->retained);
      EXPECT_EQ(j["unit"], "degC");
    }
  }
  const auto health = WaitValue(kBase + "/line1/status");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["state"], "ok");
}

TEST_F(GatewayTest, CycleValuesOfAStationCostOneExchange) {
  std::string plant = Header() + Line("line1");
  for (const char* name : {"f0", "f1", "f2", "f3"}) {
    plant += Var(name, std::string("01F") + name[1], "interval_ms = 600000\n");
  }
  StartGateway(plant);
  for (const char* name : {"f0", "f1", "f2", "f3"}) {
    ASSERT_TRUE(WaitGood(kBase + "/line1/" + name));
  }
  EXPECT_EQ(sim1_->Telegrams(), 1u);
  EXPECT_EQ(sim1_->controller().Counters().reads, 1u);
}

TEST_F(GatewayTest, WriteThroughSetChangesTheControllerAndReportsOk) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  const size_t from = client_->Count();
  const auto result =
      Write("line1/target", R"({"value": 55.5, "id": "w1"})", "w1");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true) << result->dump();
  EXPECT_EQ((*result)["raw"], 555);
  EXPECT_EQ((*result)["result"], 0);
  EXPECT_EQ((*result)["cause"], "ok");
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 555u);
  EXPECT_TRUE(WaitValue(kBase + "/line1/target", from,
                        [](const json& j) { return j["raw"] == 555; }));
  // A plain number is a request too.
  const size_t before = client_->Count();
  client_->Publish(kBase + "/line1/target/set", "60");
  const auto plain = WaitValue(kBase + "/line1/target/set/result", before);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["ok"], true);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 600u);
}

struct RefusedCase {
  const char* name;
  const char* variable;
  const char* payload;
  bool readOnlyGateway;
  const char* error;  // part of the message
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedWriteTest : public GatewayTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedWriteTest, ChangesNothing) {
  const RefusedCase& c = GetParam();
  StartGateway(Plant(), c.readOnlyGateway
                            ? std::vector<std::string>{"--read-only"}
                            : std::vector<std::string>{});
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  const uint64_t writes = sim1_->controller().Counters().writes;
  const auto result =
      Write(std::string("line1/") + c.variable,
            std::string(R"({"id": "r", "value": )") + c.payload + "}", "r");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_NE((*result)["error"].get<std::string>().find(c.error),
            std::string::npos)
      << result->dump();
  EXPECT_EQ(sim1_->controller().Counters().writes, writes);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 750u);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, RefusedWriteTest,
    ::testing::Values(
        RefusedCase{"AboveMax", "target", "300.5", false, "outside"},
        RefusedCase{"BelowMin", "target", "-1", false, "outside"},
        RefusedCase{"NotWritable", "alarm", "1", false, "not writable"},
        RefusedCase{"CycleValue", "temperature", "20", false, "not writable"},
        RefusedCase{"NotANumber", "target", "\"hot\"", false, "number"},
        RefusedCase{"ReadOnlyGateway", "target", "50", true, "read-only"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayTest, BrokerRestartedValuesFlowAgainAndNoWriteTwice) {
  // A heartbeat far beyond the test: only the republish on connect brings
  // the values back.
  StartGateway(Replace(Plant(), "interval_ms = 100\n",
                       "interval_ms = 100\nheartbeat_s = 86400\n"));
  ASSERT_TRUE(WaitGood(kBase + "/line1/temperature"));
  broker_->Kill(SIGKILL);
  // The process moves on while the broker is away, and then holds still:
  // a running one would drift off 250 before a slow reconnect.
  sim1_->controller().SetFrozen(true);
  sim1_->controller().SetCycle(0x01, {250, 210, 40, 40});
  ASSERT_TRUE(sim1_->WaitForTelegrams(sim1_->Telegrams() + 20));
  // Counted before the broker is back: the gateway and the client may both
  // be connected again before Start returns.
  const size_t from = client_->Count();
  ASSERT_TRUE(broker_->Start());
  // The broker lost everything: online and the values come again.
  ASSERT_TRUE(client_->WaitForText(kBase + "/status", "online", from));
  const auto value = WaitValue(kBase + "/line1/temperature", from,
                               [](const json& j) { return j["raw"] == 250; });
  ASSERT_TRUE(value);
  const uint64_t writes = sim1_->controller().Counters().writes;
  // The same request twice, as a redelivery brings it: done once.
  const auto first =
      Write("line1/target", R"({"value": 42, "id": "x7"})", "x7");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["ok"], true);
  const auto again =
      Write("line1/target", R"({"value": 42, "id": "x7"})", "x7");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true);
  EXPECT_EQ(sim1_->controller().Counters().writes, writes + 1);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 420u);
}

TEST_F(GatewayTest, BrokerAbsentAtStart) {
  broker_->Kill(SIGTERM);
  StartGateway(Plant());
  ASSERT_TRUE(sim1_->WaitForTelegrams(10));
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(client_->WaitForText(kBase + "/status", "online"));
  EXPECT_TRUE(WaitGood(kBase + "/line2/temperature"));
}

TEST_F(GatewayTest, FaultsNeverGiveAWrongValueAndShowInHealth) {
  // Faults by chance on every kind of damage a line does, and a station
  // that never answers.
  using r2600sim::FaultKind;
  for (const auto& [kind, p] :
       std::vector<std::pair<FaultKind, double>>{{FaultKind::kChecksum, 0.1},
                                                 {FaultKind::kFlip, 0.1},
                                                 {FaultKind::kStation, 0.1},
                                                 {FaultKind::kTruncate, 0.05},
                                                 {FaultKind::kGarbage, 0.05},
                                                 {FaultKind::kDrop, 0.05},
                                                 {FaultKind::kStatus, 0.05}}) {
    ASSERT_TRUE(sim1_->faults().SetProbability(kind, p));
  }
  StartGateway(
      Replace(Plant(), Line("line2"),
              Var("ghost", "05F0", "interval_ms = 100\n") + Line("line2")));
  // Never a good value: null, with the driver's result and message.
  ASSERT_TRUE(WaitValue(kBase + "/line1/ghost", 0, [](const json& j) {
    return j["quality"] == "failed" && j["value"].is_null() &&
           j["raw"].is_null() && j["result"] == 2 &&
           j["cause"] == "not-answered" &&
           j["error"].get<std::string>().starts_with("KAVIR> ");
  }));
  // A failed read after good ones keeps the last good value.
  ASSERT_TRUE(WaitValue(kBase + "/line1/temperature", 0, [](const json& j) {
    return j["quality"] == "failed" && j["raw"] == 205 && j["value"] == 20.5;
  }));
  ASSERT_TRUE(WaitValue(kBase + "/line1/status", 0, [](const json& j) {
    return j["state"] == "failing" && j["failures"].get<int>() > 0 &&
           j["failing_stations"].contains("01") &&
           j["failing_stations"].contains("05");
  }));
  ASSERT_TRUE(sim1_->WaitUntil([&](const r2600sim::TransportCounters&) {
    return sim1_->faults().Total() >= 150;
  }));
  int good = 0;
  for (const Received& m : client_->Messages()) {
    if (!m.topic.starts_with(kBase + "/line1/") ||
        m.topic.ends_with("status")) {
      continue;
    }
    const json j = json::parse(m.payload);
    if (j["quality"] != "good") continue;
    ++good;
    const std::map<std::string, int> expected = {{"temperature", 205},
                                                 {"setpoint", 210},
                                                 {"output", 40},
                                                 {"temperature2", -12}};
    const std::string name = m.topic.substr(m.topic.rfind('/') + 1);
    if (expected.contains(name)) {
      EXPECT_EQ(j["raw"], expected.at(name)) << name;
    }
  }
  EXPECT_GT(good, 0);
}

TEST_F(GatewayTest, SilentStationIsPolledSlowlyAndOthersGoOn) {
  const std::string plant =
      Header() + Line("line1") +
      Var("present", "01F0", "interval_ms = 50\nheartbeat_s = 1\n") +
      Var("absent", "05F0", "interval_ms = 50\n");
  StartGateway(plant);
  ASSERT_TRUE(WaitValue(kBase + "/line1/status", 0, [](const json& j) {
    return j["failing_stations"].contains("05") &&
           j["failing_stations"]["05"]["slow"] == true;
  }));
  const auto start = std::chrono::steady_clock::now();
  const auto before = sim1_->controller().Counters();
  ASSERT_TRUE(sim1_->WaitUntil([&](const r2600sim::TransportCounters&) {
    return sim1_->controller().Counters().reads >= before.reads + 60;
  }));
  const auto after = sim1_->controller().Counters();
  const double slowPeriods =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count() /
      (kSlowPollMs / 1000.0);
  // Each failed transaction is all the driver's attempts; at most one per
  // slow period.
  const double bound = KAVI_ATTEMPTS * (slowPeriods + 2);
  EXPECT_LE(static_cast<double>(after.other_station - before.other_station),
            bound);
  EXPECT_TRUE(WaitGood(kBase + "/line1/present"));
}

TEST_F(GatewayTest, PortLostAndBack) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line2/temperature"));
  sim2_->Stop();
  sim2_.reset();
  ASSERT_TRUE(WaitValue(kBase + "/line2/status", 0, [](const json& j) {
    return j["state"] == "port-lost";
  }));
  const size_t from = client_->Count();
  ASSERT_TRUE(WaitValue(kBase + "/line2/temperature", 0, [](const json& j) {
    return j["quality"] == "failed" && j["raw"] == 333;
  }));
  // line1 is not held up.
  sim1_->controller().SetCycle(0x01, {211, 210, 40, 1});
  EXPECT_TRUE(WaitValue(kBase + "/line1/temperature", from,
                        [](const json& j) { return j["raw"] == 211; }));
  sim2_ = StartSimulator(dir_, {0x03}, "line2");
  ASSERT_TRUE(sim2_);
  sim2_->controller().SetCycle(0x03, {344, 300, 10, 44});
  ASSERT_TRUE(WaitValue(kBase + "/line2/status", from,
                        [](const json& j) { return j["state"] == "ok"; }));
  const auto value = WaitValue(kBase + "/line2/temperature", from,
                               [](const json& j) { return j["raw"] == 344; });
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["quality"], "good");
}

TEST_F(GatewayTest, PortAbsentAtStart) {
  sim2_->Stop();
  sim2_.reset();
  StartGateway(Plant());
  ASSERT_TRUE(WaitValue(kBase + "/line2/status", 0, [](const json& j) {
    return j["state"] == "port-lost";
  }));
  EXPECT_TRUE(WaitGood(kBase + "/line1/temperature"));
  const size_t from = client_->Count();
  sim2_ = StartSimulator(dir_, {0x03}, "line2");
  ASSERT_TRUE(sim2_);
  sim2_->controller().SetCycle(0x03, {344, 300, 10, 44});
  const auto value = WaitGood(kBase + "/line2/temperature", from);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["raw"], 344);
}

// However the gateway ends, subscribers are told it is offline, late ones
// too: by its goodbye after SIGTERM (exit 0, every port closed first), by
// its last will after SIGKILL.
TEST_F(GatewayTest, OfflineHoweverItEnds) {
  struct Case {
    int signal;
    int status;
    bool portsClosed;
  };
  for (const Case& c :
       {Case{SIGTERM, 0, true}, Case{SIGKILL, 128 + SIGKILL, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    const size_t started = client_->Count();
    StartGateway(Plant());
    ASSERT_TRUE(client_->WaitForText(kBase + "/status", "online", started));
    ASSERT_TRUE(WaitGood(kBase + "/line1/temperature", started));
    const size_t from = client_->Count();
    gateway_->Signal(c.signal);
    EXPECT_EQ(gateway_->Wait(), c.status);
    EXPECT_TRUE(client_->WaitForText(kBase + "/status", "offline", from));
    if (c.portsClosed) {
      const std::string log = ReadAll(Log());
      EXPECT_NE(log.find("line1: port closed, driver instance ended"),
                std::string::npos);
      EXPECT_NE(log.find("line2: port closed, driver instance ended"),
                std::string::npos);
    }
    Client late(port_, kBase + "/status");
    ASSERT_TRUE(late.Ready());
    EXPECT_TRUE(late.WaitForText(kBase + "/status", "offline"));
  }
}

TEST_F(GatewayTest, SighupReloadsAndRefusesABadFile) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line1/temperature"));
  dir_.Write("plant.toml", Plant() + "[[line.variable]]\nname = 3\n");
  gateway_->Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("reload refused"));
  EXPECT_NE(ReadAll(Log()).find("must be a string"), std::string::npos)
      << ReadAll(Log());
  // Still running the old plant.
  const size_t from = client_->Count();
  sim1_->controller().SetCycle(0x01, {222, 210, 40, 12});
  ASSERT_TRUE(WaitValue(kBase + "/line1/temperature", from,
                        [](const json& j) { return j["raw"] == 222; }));
  dir_.Write("plant.toml",
             Plant() + Var("extra", "03F1", "interval_ms = 100\n"));
  gateway_->Signal(SIGHUP);
  const auto extra = WaitGood(kBase + "/line2/extra");
  ASSERT_TRUE(extra);
  EXPECT_EQ((*extra)["raw"], 300);
  EXPECT_TRUE(gateway_->Running());
}

// TLS with a CA of the test's own and a user with a password: the gateway
// gets in with its password file; a wrong password keeps it out, and it
// keeps polling meanwhile.
TEST_F(GatewayTest, TlsAndPassword) {
  const std::string d = dir_.path() + "/";
  dir_.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
  const std::string ec = "ec:" + d + "ec.pem";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"ecparam", "-name", "prime256v1", "-out", d + "ec.pem"},
           {"req", "-x509", "-newkey", ec, "-nodes", "-keyout", d + "ca.key",
            "-out", d + "ca.crt", "-days", "2", "-subj", "/CN=test-ca"},
           {"req", "-newkey", ec, "-nodes", "-keyout", d + "server.key", "-out",
            d + "server.csr", "-subj", "/CN=127.0.0.1"},
           {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt",
            "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "server.crt",
            "-days", "2", "-extfile", d + "san.ext"}}) {
    const auto done = kaviros::e2e::RunProgram("/usr/bin/openssl", args);
    ASSERT_EQ(done.status, 0) << done.err;
  }
  const auto passwd =
      kaviros::e2e::RunProgram("/usr/bin/mosquitto_passwd",
                               {"-c", "-b", d + "passwords", "hall", "s3cret"});
  ASSERT_EQ(passwd.status, 0) << passwd.err;
  for (const char* file : {"server.key", "passwords"}) {
    std::filesystem::permissions(d + file,
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
  }
  client_.reset();
  broker_.reset();
  port_ = FreePort();
  broker_ = std::make_unique<Broker>(
      dir_, port_,
      "allow_anonymous false\npassword_file " + d + "passwords\ncafile " + d +
          "ca.crt\ncertfile " + d + "server.crt\nkeyfile " + d +
          "server.key\n");
  ASSERT_TRUE(broker_->Start());
  client_ = std::make_unique<Client>(
      port_, "kaviros/#", Client::Login{"hall", "s3cret", d + "ca.crt"});
  ASSERT_TRUE(client_->Ready());
  dir_.Write("secret", "wrong\n");
  const std::string plant = Plant();
  const std::string secure =
      Replace(plant, "port = " + std::to_string(port_) + "\n",
              "port = " + std::to_string(port_) +
                  "\nusername = \"hall\"\npassword_file = \"" + d +
                  "secret\"\nca_file = \"" + d + "ca.crt\"\n");
  StartGateway(secure);
  ASSERT_TRUE(WaitForLog("broker refused the connection"));
  ASSERT_TRUE(sim2_->WaitForTelegrams(sim2_->Telegrams() + 5));
  EXPECT_EQ(client_->Count(), 0u);
  // The right password, read again on SIGHUP: a new link.
  dir_.Write("secret", "s3cret\n");
  gateway_->Signal(SIGHUP);
  ASSERT_TRUE(client_->WaitForText(kBase + "/status", "online"));
  EXPECT_TRUE(WaitGood(kBase + "/line1/temperature"));
}

// In the test's own process: after Stop no thread and no port is left.
TEST_F(GatewayTest, StopLeavesNoThreadOrPort) {
  const auto count = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  // The simulator holds its own side open too: compare before and after.
  const auto holders = [](const std::string& port) {
    int n = 0;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      n += std::filesystem::read_symlink(fd.path(), ignored) == port ? 1 : 0;
    }
    return n;
  };
  const int held1 = holders(sim1_->Port());
  const int held2 = holders(sim2_->Port());
  const auto threads = count();
  std::string error;
  auto driver = melbax::Driver::Load(KAVIROS_DRIVER, error);
  ASSERT_TRUE(driver) << error;
  PlantResult read = ParsePlant(Plant(), "plant.toml");
  ASSERT_TRUE(read.plant) << read.error;
  {
    Gateway gateway(driver, false);
    ASSERT_TRUE(gateway.Start(*read.plant, error)) << error;
    ASSERT_TRUE(WaitGood(kBase + "/line2/temperature"));
    EXPECT_EQ(holders(sim2_->Port()), held2 + 1);
    const size_t from = client_->Count();
    gateway.Stop();
    EXPECT_TRUE(client_->WaitForText(kBase + "/status", "offline", from));
    EXPECT_EQ(count(), threads);
    EXPECT_EQ(holders(sim1_->Port()), held1);
    EXPECT_EQ(holders(sim2_->Port()), held2);
  }
}

// A request the broker kept (published with the retain flag) comes again
// at every subscription: it is answered, never written.
TEST_F(GatewayTest, RetainedRequestIsNeverWritten) {
  client_->Publish(kBase + "/line1/target/set", R"({"value": 12, "id": "old"})",
                   true);
  const uint64_t writes = sim1_->controller().Counters().writes;
  StartGateway(Plant());
  const auto result = WaitValue(kBase + "/line1/target/set/result", 0,
                                [](const json& j) { return j["id"] == "old"; });
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_NE((*result)["error"].get<std::string>().find("retained"),
            std::string::npos);
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  // A live request after it is done, and the retained one still was not.
  ASSERT_TRUE(Write("line1/target", R"({"value": 13, "id": "new"})", "new"));
  EXPECT_EQ(sim1_->controller().Counters().writes, writes + 1);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 130u);
  client_->Publish(kBase + "/line1/target/set", "", true);
}

// Station 01 falls silent: its slow variable is tried again too, and no
// value of it stays "good".
TEST_F(GatewayTest, SilentStationsVariablesAllLeaveGood) {
  sim1_->controller().SetValue(0x01, 0x10, 55);
  StartGateway(Header() + Line("line1") +
               Var("slow", "0110", "interval_ms = 30000\n") +
               Var("fast", "01F0", "interval_ms = 100\n") +
               Var("other", "02F0", "interval_ms = 100\n"));
  ASSERT_TRUE(WaitGood(kBase + "/line1/slow"));
  ASSERT_TRUE(WaitGood(kBase + "/line1/fast"));
  const size_t from = client_->Count();
  sim1_->SetReplyHook(
      [](std::span<const uint8_t>, const r2600sim::Outcome& outcome) {
        r2600sim::Injected injected;  // silence, but for station 02
        if (outcome.station == 0x02) injected.bytes = outcome.reply;
        return injected;
      });
  for (const char* name : {"slow", "fast"}) {
    const auto left =
        WaitValue(kBase + "/line1/" + name, from,
                  [](const json& j) { return j["quality"] != "good"; });
    ASSERT_TRUE(left) << name;
    EXPECT_EQ((*left)["raw"], name == std::string("slow") ? 55 : 205) << name;
    EXPECT_TRUE(left->contains("good_ts") && (*left)["good_ts"].is_string())
        << left->dump();
  }
  // The station answers again: every variable of it comes back good.
  const size_t back = client_->Count();
  sim1_->SetReplyHook(nullptr);
  sim1_->controller().SetValue(0x01, 0x10, 77);
  const auto slow = WaitValue(kBase + "/line1/slow", back, [](const json& j) {
    return j["quality"] == "good";
  });
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["raw"], 77);
  EXPECT_TRUE(WaitGood(kBase + "/line1/fast", back));
}

// Three hundred requests at once: the queue takes its bound (64), the rest are
// answered busy at once, and every one of them gets an answer.
TEST_F(GatewayTest, WriteBurstIsBoundedAndEveryRequestAnswered) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  // Every reply a little late, so that the burst lasts many read intervals;
  // the reads of station 01's cycle values counted as they come.
  std::atomic<int> cycleReads{0};
  sim1_->SetReplyHook([&cycleReads](std::span<const uint8_t>,
                                    const r2600sim::Outcome& outcome) {
    if (outcome.station == 0x01 && outcome.index == 0xF0) ++cycleReads;
    r2600sim::Injected injected;
    injected.bytes = outcome.reply;
    injected.delay = std::chrono::milliseconds(10);
    return injected;
  });
  const uint64_t writes = sim1_->controller().Counters().writes;
  const size_t from = client_->Count();
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    client_->Publish(kBase + "/line1/target/set",
                     R"({"value": )" + std::to_string(i % 100) + R"(, "id": )" +
                         std::to_string(i) + "}");
  }
  int busy = 0;
  int done = 0;
  std::optional<int> readsAtFirstWrite;
  ASSERT_TRUE(client_->WaitFor([&](const std::vector<Received>& all) {
    busy = done = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].topic != kBase + "/line1/target/set/result") continue;
      const json j = json::parse(all[i].payload);
      const bool isBusy =
          j["error"].get<std::string>().find("busy") != std::string::npos;
      (isBusy ? busy : done)++;
    }
    if (done > 0 && !readsAtFirstWrite) readsAtFirstWrite = cycleReads.load();
    return busy + done == kRequests;
  }));
  const int readsDuringWrites = cycleReads.load() - *readsAtFirstWrite;
  sim1_->SetReplyHook(nullptr);
  EXPECT_GT(busy, 0);
  EXPECT_EQ(sim1_->controller().Counters().writes - writes,
            static_cast<uint64_t>(done));
  // The cycle values (every 100 ms) were read while the writes went on,
  // not after them.
  EXPECT_GE(readsDuringWrites, 3) << done << " writes";
}

// A controller that acknowledges a write but keeps its old value: the
// result says so, and the value published is the one it holds.
TEST_F(GatewayTest, WriteNotHeldByTheControllerIsNotVerified) {
  sim1_->controller().SetServiceRequest(false);
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  r2600sim::Controller& controller = sim1_->controller();
  sim1_->SetReplyHook([&controller](std::span<const uint8_t>,
                                    const r2600sim::Outcome& outcome) {
    controller.SetValue(0x01, 0x00, 750);
    r2600sim::Injected injected;
    injected.bytes = outcome.reply;
    return injected;
  });
  const auto result =
      Write("line1/target", R"({"value": 77.7, "id": "v"})", "v");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true) << result->dump();
  EXPECT_EQ(result->value("verified", true), false) << result->dump();
  EXPECT_EQ((*result)["cause"], "not-verified") << result->dump();
  EXPECT_NE((*result)["error"].get<std::string>().find("holds 750"),
            std::string::npos)
      << result->dump();
  // The value stays the one the controller holds: 777 is never published.
  for (const Received& m : client_->Messages()) {
    if (m.topic != kBase + "/line1/target") continue;
    EXPECT_NE(json::parse(m.payload)["raw"], 777) << m.payload;
  }
}

// Writes the controller refuses, and writes to a station that never
// answers: results with the driver's reason, and the line goes on.
TEST_F(GatewayTest, WritesRefusedAndTimedOut) {
  StartGateway(Replace(Plant(), Line("line2"),
                       Var("ghost", "0500",
                           "writable = true\n"
                           "interval_ms = 60000\n") +
                           Line("line2")));
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  const auto silent = Write("line1/ghost", R"({"value": 1, "id": "g"})", "g");
  ASSERT_TRUE(silent);
  EXPECT_EQ((*silent)["ok"], false);
  EXPECT_EQ((*silent)["result"], 2) << silent->dump();
  EXPECT_EQ((*silent)["cause"], "not-answered") << silent->dump();
  EXPECT_NE((*silent)["error"].get<std::string>().find("KAVIR> "),
            std::string::npos);
  sim1_->controller().SetReadOnly(0x00, true);
  const auto refused =
      Write("line1/target", R"({"value": 5, "id": "ro"})", "ro");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["result"], 1) << refused->dump();
  EXPECT_EQ((*refused)["cause"], "not-ready") << refused->dump();
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 750u);
  EXPECT_TRUE(sim1_->WaitForTelegrams(sim1_->Telegrams() + 5));
}

// Requests the gateway must refuse before anything is written.
TEST_F(GatewayTest, MalformedRequestsAreAnsweredAndNeverWritten) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  const uint64_t writes = sim1_->controller().Counters().writes;
  const std::string topic = kBase + "/line1/target/set";
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {R"({"value": 5, "id": ")" + std::string(10000, 'x') + "\"}",
       "longer than"},
      {R"({"value": 5, "id": "a\nb"})", "control character"},
      {R"({"value": 5, "id": "k", "force": true})", "unknown key"},
      {"\"\xff\xfe\"", "not UTF-8"},
      {"{\"value\": 5, \"id\": \"p\"" + std::string(2000, ' ') + "}",
       "longer than 1024"},
  };
  for (const Case& c : cases) {
    const size_t from = client_->Count();
    client_->Publish(topic, c.payload);
    const auto result = WaitValue(topic + "/result", from);
    ASSERT_TRUE(result) << c.error;
    EXPECT_EQ((*result)["ok"], false);
    EXPECT_NE((*result)["error"].get<std::string>().find(c.error),
              std::string::npos)
        << result->dump();
    EXPECT_LE(result->dump().size(), 400u);
  }
  // Nothing was written, and the log holds no raw newline from an id.
  EXPECT_EQ(sim1_->controller().Counters().writes, writes);
  EXPECT_EQ(ReadAll(Log()).find("a\nb"), std::string::npos);
  // Requests for what does not exist are answered too.
  for (const std::string& target :
       {std::string("nosuch/x"), std::string("line1/nosuch")}) {
    const size_t from = client_->Count();
    client_->Publish(kBase + "/" + target + "/set", R"({"value": 1, "id": 5})");
    const auto answer = WaitValue(kBase + "/" + target + "/set/result", from);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["id"], 5);
  }
}

// A reload that changes one line: the other keeps its ids, a redelivered
// request is not written again; what is gone is cleared from the broker.
TEST_F(GatewayTest, ReloadKeepsUnchangedLinesAndTheirIds) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line2/temperature"));
  ASSERT_TRUE(Write("line1/target", R"({"value": 42, "id": "once"})", "once"));
  const uint64_t writes = sim1_->controller().Counters().writes;
  ASSERT_EQ(sim1_->controller().Value(0x01, 0x00), 420u);
  // line2 leaves the plant; line1 stays as it was.
  const std::string plant = Plant();
  dir_.Write("plant.toml", plant.substr(0, plant.find(Line("line2"))));
  const size_t from = client_->Count();
  gateway_->Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("reloaded"));
  EXPECT_TRUE(client_->WaitForText(kBase + "/line2/temperature", "", from));
  EXPECT_TRUE(client_->WaitForText(kBase + "/line2/status", "", from));
  // Someone sets the controller by hand; the old request comes again.
  sim1_->controller().SetValue(0x01, 0x00, 100);
  const auto again =
      Write("line1/target", R"({"value": 42, "id": "once"})", "once");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true);
  EXPECT_EQ(sim1_->controller().Counters().writes, writes);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 100u);
  EXPECT_EQ(ReadAll(Log()).find("line1: port closed"), std::string::npos);
}

// Writes to a line that stays go on through a reload that restarts
// another line, even while that line's stop waits on a silent station:
// no request finds its variable unknown, and none is refused with a cause
// that says it went well.
TEST_F(GatewayTest, WritesGoOnThroughAReloadOfAnotherLine) {
  // 0500 on line2 never answers, so line2's stop waits for its exchange.
  const std::string silent = Var("silent", "0500", "interval_ms = 100\n");
  const std::string plant = Plant() + silent;
  StartGateway(plant);
  ASSERT_TRUE(WaitGood(kBase + "/line1/target"));
  std::atomic<bool> reloaded{false};
  std::atomic<int> sent{0};
  std::thread writer([&] {
    // Until a few requests after the reload is done.
    for (int after = 0; after < 5; after += reloaded ? 1 : 0) {
      const int n = sent++;
      client_->Publish(kBase + "/line1/target/set",
                       R"({"value": )" + std::to_string(10 + n % 2) +
                           R"(, "id": "w)" + std::to_string(n) + "\"}");
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  dir_.Write("plant.toml", Replace(plant, Line("line2"),
                                   Replace(Line("line2"), "timeout_ms = 200",
                                           "timeout_ms = 250")));
  gateway_->Signal(SIGHUP);
  const bool logged = WaitForLog("reloaded");
  reloaded = true;
  writer.join();
  ASSERT_TRUE(logged);
  const int total = sent;
  ASSERT_TRUE(client_->WaitFor([&](const std::vector<Received>& all) {
    int results = 0;
    for (const Received& m : all) {
      results += m.topic == kBase + "/line1/target/set/result" ? 1 : 0;
    }
    return results >= total;
  }));
  for (const Received& m : client_->Messages()) {
    if (m.topic != kBase + "/line1/target/set/result") continue;
    const json j = json::parse(m.payload);
    EXPECT_EQ(j["ok"], true) << m.payload;
    if (j["ok"] == false) {
      EXPECT_NE(j["cause"], "ok") << m.payload;
    }
  }
}

TEST_F(GatewayTest, SigtermWithTheBrokerDownStillEnds) {
  StartGateway(Plant());
  ASSERT_TRUE(WaitGood(kBase + "/line1/temperature"));
  broker_->Kill(SIGKILL);
  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->Wait(), 0);
  EXPECT_TRUE(WaitForLog("stopped"));
}

// Brokers that misbehave: one that breaks the protocol is left and
// connected to again, whatever the library's own thread would do; one that
// refuses the subscription to write requests is named in the log (and in
// the lines' health, which this broker keeps).
TEST_F(GatewayTest, MisbehavingBrokers) {
  struct Case {
    FakeBroker::Mode mode;
    std::function<bool(FakeBroker&)> seen;
  };
  const Case cases[] = {
      {FakeBroker::Mode::kProtocolError,
       [](FakeBroker& fake) { return fake.WaitForConnections(3); }},
      {FakeBroker::Mode::kRefuseSubscription, [this](FakeBroker&) {
         return WaitForLog(
             "the broker refused the subscription to kaviros/hall/+/+/set");
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FakeBroker fake(c.mode);
    ASSERT_GT(fake.port(), 0);
    StartGateway(Replace(Plant(), "port = " + std::to_string(port_) + "\n",
                         "port = " + std::to_string(fake.port()) + "\n"));
    EXPECT_TRUE(c.seen(fake));
    gateway_->Signal(SIGKILL);
    gateway_->Wait();
  }
}

}  // namespace
}  // namespace gateway::test

// The Modbus TCP door with real parts: the simulator on a pseudo-terminal,
// mosquitto, the gateway as a process, and two independent clients on
// 127.0.0.1 (Debian's mbpoll and pymodbus), with raw sockets for what no
// client would send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/line_table.h"
#include "harness.h"
#include "modbus/modbus_door.h"
#include "modbus/modbus_server.h"
#include "plant/plant.h"
#include "process.h"
#include "r2600sim/simulator.h"

namespace gateway::test {
namespace {

using json = nlohmann::json;
using kaviros::e2e::RunProgram;

const std::string kBase = "kaviros/hall";
// What the seeded controllers hold (SeedHallLine1 and the suite's own).
constexpr uint32_t kCounter = static_cast<uint32_t>(-100000);  // 0xFFFE7960

bool Send(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Waits (with the hang guard) for bytes; what came, or "" when the
// connection closed, or nullopt after the guard.
std::optional<std::string> Receive(int fd, int waitMs = 60000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) return std::nullopt;
  char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

// A request as on the wire: header, unit, function and data.
std::string Adu(uint16_t transaction, uint8_t unit, uint8_t function,
                const std::vector<uint16_t>& words) {
  std::string pdu(1, static_cast<char>(function));
  for (const uint16_t w : words) {
    pdu += static_cast<char>(w >> 8);
    pdu += static_cast<char>(w & 0xFF);
  }
  const size_t length = pdu.size() + 1;
  std::string adu{static_cast<char>(transaction >> 8),
                  static_cast<char>(transaction & 0xFF),
                  0,
                  0,
                  static_cast<char>(length >> 8),
                  static_cast<char>(length & 0xFF),
                  static_cast<char>(unit)};
  return adu + pdu;
}

std::string ReadHolding(uint16_t start, uint16_t count, uint16_t tid = 1) {
  return Adu(tid, 1, 3, {start, count});
}

class ModbusTest : public HallTest {
 protected:
  void SetUp() override {
    StartParts({.line2 = false});
    modbusPort_ = FreePort();
    httpPort_ = FreePort();
    sim1_->controller().SetValue(0x01, 0x21, kCounter);
    sim1_->controller().SetValue(0x01, 0x09, 0x0001);
    sim1_->controller().SetValue(0x01, 0x10, 0x0000);
  }

  static std::string Var(const std::string& name, const std::string& address,
                         const std::string& extra) {
    return "[[line.variable]]\nname = \"" + name + "\"\naddress = \"" +
           address + "\"\ninterval_ms = 100\n" + extra;
  }

  // Registers 0-3 the cycle values of station 01, 10 its writable target,
  // 20-21 a 32-bit counter, 30 and 31 bits (31 writable), 40 station 02,
  // 50 a station that never answers; 4-9, 11-19, 32-39, 41-49 unmapped.
  std::string Plant(const std::string& modbus = "") const {
    return "[gateway]\nname = \"hall\"\n[broker]\nhost = \"127.0.0.1\"\n"
           "port = " +
           std::to_string(port_) +
           "\n[http]\nlisten = \"127.0.0.1:" + std::to_string(httpPort_) +
           "\"\n[modbus]\nlisten = \"127.0.0.1:" + std::to_string(modbusPort_) +
           "\"\n" + modbus + "[[line]]\nname = \"line1\"\nport = \"" +
           dir_.path() + "/line1\"\ntimeout_ms = 200\nslow_poll_ms = 1000\n" +
           Var("temperature", "01F0", "scale = 0.1\nregister = 0\n") +
           Var("setpoint", "01F1", "scale = 0.1\nregister = 1\n") +
           Var("output", "01F2", "register = 2\n") +
           Var("deviation", "01F3", "register = 3\n") +
           Var("target", "0100",
               "scale = 0.1\nwritable = true\nmin = 0\nmax = 300\n"
               "register = 10\n") +
           Var("counter", "0121:int32", "register = 20\n") +
           Var("alarm", "010900", "register = 30\n") +
           Var("switch", "011003", "writable = true\nregister = 31\n") +
           Var("temperature2", "02F0", "scale = 0.1\nregister = 40\n") +
           Var("other", "02F1", "") +
           Var("ghost", "0500", "writable = true\nregister = 50\n");
  }

  // Starts the gateway and waits until the door listens and every value
  // of the stations that answer has been read.
  void StartGateway(const std::string& modbus = "",
                    std::vector<std::string> extra = {}) {
    StartGatewayOn(Plant(modbus), std::move(extra));
    ASSERT_TRUE(
        WaitForLog("Modbus TCP on 127.0.0.1:" + std::to_string(modbusPort_)));
    for (const char* v : {"temperature", "target", "counter", "alarm", "switch",
                          "temperature2"}) {
      ASSERT_TRUE(client_->WaitForMessage(
          kBase + "/line1/" + v, 0,
          [](const json& j) { return j["quality"] == "good"; }))
          << v;
    }
  }

  // pymodbus runs `cases` on one connection; one outcome per case.
  json Pymodbus(const json& cases) const {
    const auto done =
        RunProgram(PYTHON_PROGRAM,
                   {MODBUS_CLIENT, std::to_string(modbusPort_), cases.dump()});
    EXPECT_EQ(done.status, 0) << done.err;
    const json outcomes = json::parse(done.out, nullptr, false);
    EXPECT_TRUE(outcomes.is_array() && outcomes.size() == cases.size())
        << done.out << done.err;
    return outcomes;
  }

  kaviros::e2e::Finished Mbpoll(std::vector<std::string> args,
                                const std::string& write = "") const {
    args.insert(args.begin(), {"-m", "tcp", "-p", std::to_string(modbusPort_),
                               "-a", "1", "-0", "-1", "-o", "10"});
    args.push_back("127.0.0.1");
    if (!write.empty()) args.push_back(write);
    return RunProgram(MBPOLL_PROGRAM, args);
  }

  // "name{labels}" -> value from /metrics, for the door's families.
  std::map<std::string, double> Metrics() const {
    httplib::Client http("127.0.0.1", httpPort_);
    http.set_read_timeout(std::chrono::seconds(10));
    std::map<std::string, double> samples;
    const auto res = http.Get("/metrics");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "no /metrics";
      return samples;
    }
    std::istringstream in(res->body);
    std::string line;
    const std::regex sample(R"re((kaviros_modbus_\S+) (\S+))re");
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, sample)) samples[m[1]] = std::stod(m[2]);
    }
    return samples;
  }

  // A fresh connection reads register 10 (the gateway is alive).
  void ExpectServed() const {
    const int fd = ConnectLoopback(modbusPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, ReadHolding(10, 1, 77)));
    const auto reply = Receive(fd);
    close(fd);
    ASSERT_TRUE(reply && reply->size() == 11) << (reply ? reply->size() : 0);
    EXPECT_EQ(static_cast<uint8_t>((*reply)[7]), 3);
  }

  int modbusPort_ = 0;
  int httpPort_ = 0;
};

json Read(int fn, int address, int count, int unit = 1) {
  return {{"fn", fn}, {"address", address}, {"count", count}, {"unit", unit}};
}
json Write(int fn, int address, const std::vector<int>& values) {
  return {{"fn", fn}, {"address", address}, {"values", values}};
}
json Registers(const std::vector<int>& words) { return {{"registers", words}}; }
json Exception(int code) { return {{"exception", code}}; }
const json kWritten = {{"written", true}};

// Functions, ranges, exceptions and 32-bit values, as a second client
// sees them; the writes land in the controller and their results are
// published with the door's name.
TEST_F(ModbusTest, PymodbusTableOfFunctionsRangesAndExceptions) {
  StartGateway();
  const std::vector<std::pair<json, json>> table = {
      // The cycle values, both tables; -5 in two's complement.
      {Read(3, 0, 4), Registers({205, 210, 40, 65531})},
      {Read(4, 0, 4), Registers({205, 210, 40, 65531})},
      {Read(3, 10, 1), Registers({750})},
      // -100000 as int32, high word first; its low word alone.
      {Read(3, 20, 2), Registers({0xFFFE, 0x7960})},
      {Read(4, 21, 1), Registers({0x7960})},
      {Read(3, 30, 2), Registers({1, 0})},
      {Read(4, 40, 1), Registers({65524})},
      // Unmapped registers anywhere in the range.
      {Read(3, 3, 8), Exception(0x02)},
      {Read(4, 11, 1), Exception(0x02)},
      {Read(3, 40, 11), Exception(0x02)},
      // Never read: no value, no number.
      {Read(3, 50, 1), Exception(0x0B)},
      // Another unit id.
      {Read(3, 0, 1, 2), Exception(0x0B)},
      // Writes the core refuses.
      {Write(6, 0, {1}), Exception(0x01)},
      {Write(6, 10, {3001}), Exception(0x03)},
      {Write(16, 20, {0, 5}), Exception(0x01)},
      {Write(6, 31, {2}), Exception(0x03)},
      // Writes that are not one variable's registers.
      {Write(6, 11, {1}), Exception(0x02)},
      {Write(16, 10, {1, 2}), Exception(0x02)},
      {Write(16, 30, {0, 1}), Exception(0x02)},
      {Write(6, 21, {1}), Exception(0x02)},
      // Writes done, and read back through the door.
      {Write(16, 10, {760}), kWritten},
      {Read(3, 10, 1), Registers({760})},
      {Write(6, 10, {770}), kWritten},
      {Read(4, 10, 1), Registers({770})},
      {Write(6, 31, {1}), kWritten},
      {Read(3, 31, 1), Registers({1})},
  };
  json cases = json::array();
  for (const auto& [request, expected] : table) cases.push_back(request);
  const json outcomes = Pymodbus(cases);
  ASSERT_EQ(outcomes.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(outcomes[i], table[i].second)
        << "case " << i << ": " << table[i].first.dump();
  }
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 770u);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x10).value_or(0) & 0x8, 0x8u);
  // Each write's result is published as any other door's, the door named
  // in its id: 3 done, 4 refused by the core (the 0x02s never reach it).
  const auto results = [](const std::vector<Received>& messages) {
    std::vector<json> found;
    for (const Received& m : messages) {
      if (m.topic.ends_with("/set/result")) {
        found.push_back(json::parse(m.payload));
      }
    }
    return found;
  };
  ASSERT_TRUE(client_->WaitFor([&](const std::vector<Received>& messages) {
    return results(messages).size() >= 7;
  }));
  int done = 0;
  for (const json& result : results(client_->Messages())) {
    EXPECT_TRUE(
        result["id"].get<std::string>().starts_with("modbus 127.0.0.1:"))
        << result.dump();
    if (result["ok"] == true && result["verified"] == true) ++done;
  }
  EXPECT_EQ(done, 3);
  EXPECT_EQ(results(client_->Messages()).size(), 7u);
  const auto metrics = Metrics();
  for (const auto& [labels, count] :
       std::vector<std::pair<std::string, double>>{
           {R"(function="3",exception="0x02")", 2},
           {R"(function="3",exception="0x0B")", 2},
           {R"(function="6",exception="none")", 2},
           {R"(function="16",exception="0x02")", 2},
           {R"(function="4",exception="none")", 4}}) {
    EXPECT_EQ(metrics.at("kaviros_modbus_requests_total{" + labels + "}"),
              count)
        << labels;
  }
}

// Debian's mbpoll reads and writes from the command line.
TEST_F(ModbusTest, MbpollReadsAndWrites) {
  StartGateway();
  const auto read = Mbpoll({"-t", "4", "-r", "0", "-c", "4"});
  EXPECT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_NE(read.out.find("[0]: \t205"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("[3]: \t65531 (-5)"), std::string::npos) << read.out;
  const auto wrote = Mbpoll({"-t", "4", "-r", "10"}, "555");
  EXPECT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 555u);
  const auto back = Mbpoll({"-t", "3", "-r", "10"});
  EXPECT_NE(back.out.find("[10]: \t555"), std::string::npos) << back.out;
  const auto silent = Mbpoll({"-t", "4", "-r", "50"});
  EXPECT_NE((silent.out + silent.err).find("Target device failed to respond"),
            std::string::npos)
      << silent.out << silent.err;
}

// A write the controller does not keep, refuses, or never answers: 0x04,
// never a normal reply; the controller's value is what a read gives.
TEST_F(ModbusTest, WritesNotHeldAnswerDeviceFailure) {
  sim1_->controller().SetServiceRequest(false);
  StartGateway();
  r2600sim::Controller& controller = sim1_->controller();
  sim1_->SetReplyHook([&controller](std::span<const uint8_t>,
                                    const r2600sim::Outcome& outcome) {
    controller.SetValue(0x01, 0x00, 750);  // acknowledged, not kept
    r2600sim::Injected injected;
    injected.bytes = outcome.reply;
    return injected;
  });
  EXPECT_EQ(Pymodbus(json::array({Write(6, 10, {777}), Read(3, 10, 1)})),
            json::array({Exception(0x04), Registers({750})}));
  sim1_->SetReplyHook(nullptr);
  controller.SetReadOnly(0x00, true);
  EXPECT_EQ(Pymodbus(json::array({Write(16, 10, {778}), Write(6, 50, {1})})),
            json::array({Exception(0x04), Exception(0x04)}));
  EXPECT_EQ(controller.Value(0x01, 0x00), 750u);
}

// A station that falls silent: its registers answer 0x0B once its values
// are no longer good by the rule the JSON topics show, never the last
// number; the other station's registers are served on.
TEST_F(ModbusTest, SilentStationAnswersTargetFailed) {
  StartGateway();
  EXPECT_EQ(Pymodbus(json::array({Read(3, 40, 1)})),
            json::array({Registers({65524})}));
  sim1_->SetReplyHook(
      [](std::span<const uint8_t>, const r2600sim::Outcome& outcome) {
        r2600sim::Injected injected;  // silence, but for station 01
        if (outcome.station == 0x01) injected.bytes = outcome.reply;
        return injected;
      });
  ASSERT_TRUE(client_->WaitForMessage(
      kBase + "/line1/temperature2", client_->Count(),
      [](const json& j) { return j["quality"] != "good"; }));
  EXPECT_EQ(
      Pymodbus(json::array({Read(3, 40, 1), Read(4, 0, 1), Read(3, 0, 41)})),
      json::array({Exception(0x0B), Registers({205}), Exception(0x02)}));
  EXPECT_EQ(Pymodbus(json::array({Read(3, 30, 2), Read(3, 31, 10)})),
            json::array({Registers({1, 0}), Exception(0x02)}));
}

// One connection waits for its write while another is served.
TEST_F(ModbusTest, OthersAreServedWhileAWriteWaits) {
  StartGateway();
  const int writer = ConnectLoopback(modbusPort_);
  ASSERT_GE(writer, 0);
  // Station 05 never answers: the driver's every attempt times out, and
  // the read-back's too.
  ASSERT_TRUE(Send(writer, Adu(9, 1, 6, {50, 1})));
  const int reader = ConnectLoopback(modbusPort_);
  ASSERT_GE(reader, 0);
  // A few round trips: the door has long taken the write by the last.
  for (uint16_t tid = 1; tid <= 5; ++tid) {
    ASSERT_TRUE(Send(reader, ReadHolding(0, 2, tid)));
    const auto reply = Receive(reader);
    ASSERT_TRUE(reply && reply->size() == 13);
    EXPECT_EQ(reply->substr(9), std::string("\x00\xCD\x00\xD2", 4));
  }
  close(reader);
  EXPECT_EQ(Receive(writer, 0), std::nullopt) << "answered before the line";
  const auto reply = Receive(writer);
  close(writer);
  ASSERT_TRUE(reply);
  // Transaction 9, function 6 with the exception bit, 0x04.
  EXPECT_EQ(*reply, std::string("\x00\x09\x00\x00\x00\x03\x01\x86\x04", 9));
}

// A result is taken only from the variable written: a request on the
// broker that carries a waiting Modbus write's id answers nothing of it.
TEST_F(ModbusTest, AnotherDoorsRequestWithTheSameIdAnswersNothing) {
  StartGateway();
  const int writer = ConnectLoopback(modbusPort_);
  ASSERT_GE(writer, 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(getsockname(writer, reinterpret_cast<sockaddr*>(&local), &size), 0);
  // The door's first write: ticket 1. Station 05 never answers.
  ASSERT_TRUE(Send(writer, Adu(3, 1, 6, {50, 1})));
  const std::string id =
      "modbus 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " #1";
  ASSERT_TRUE(WaitForLog("writes line1/ghost; the reply waits"));
  // Refused at once on another variable, with the same id.
  client_->Publish(kBase + "/line1/target/set",
                   json({{"value", 3001}, {"id", id}}).dump());
  ASSERT_TRUE(client_->WaitForMessage(
      kBase + "/line1/target/set/result", 0,
      [&](const json& j) { return j["id"] == id && j["ok"] == false; }));
  const auto reply = Receive(writer);
  close(writer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::string("\x00\x03\x00\x00\x00\x03\x01\x86\x04", 9));
  // Answered by the line's own result, logged before it was handed out.
  EXPECT_NE(ReadAll(Log()).find("line1/ghost: write of 1 \"" + id + "\""),
            std::string::npos)
      << ReadAll(Log());
}

TEST_F(ModbusTest, ReadOnlyGatewayRefusesWrites) {
  StartGateway("", {"--read-only"});
  EXPECT_EQ(Pymodbus(json::array(
                {Write(6, 10, {1}), Write(16, 10, {1}), Read(3, 10, 1)})),
            json::array({Exception(0x01), Exception(0x01), Registers({750})}));
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 750u);
}

// The seventeenth connection is refused; the sixteen are served, and a
// closed one makes room.
TEST_F(ModbusTest, ConnectionsBeyondTheCapAreRefused) {
  StartGateway();
  std::vector<int> open;
  for (int i = 0; i < 16; ++i) {
    const int fd = ConnectLoopback(modbusPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, ReadHolding(0, 1)));
    const auto reply = Receive(fd);
    ASSERT_TRUE(reply && reply->size() == 11) << i;
    open.push_back(fd);
  }
  const int refused = ConnectLoopback(modbusPort_);
  ASSERT_GE(refused, 0);  // the kernel took it; the door closes it
  EXPECT_EQ(Receive(refused), std::string());
  close(refused);
  for (const int fd : open) {
    ASSERT_TRUE(Send(fd, ReadHolding(0, 1)));
    const auto reply = Receive(fd);
    EXPECT_TRUE(reply && reply->size() == 11);
  }
  auto metrics = Metrics();
  EXPECT_EQ(metrics["kaviros_modbus_connections"], 16);
  EXPECT_EQ(metrics["kaviros_modbus_connections_refused_total"], 1);
  close(open.back());
  open.pop_back();
  // Room again once the door has seen the close.
  bool served = false;
  for (int attempt = 0; attempt < 600 && !served; ++attempt) {
    const int fd = ConnectLoopback(modbusPort_);
    served = fd >= 0 && Send(fd, ReadHolding(0, 1)) &&
             Receive(fd).value_or("").size() == 11;
    if (fd >= 0) close(fd);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  for (const int fd : open) close(fd);
}

// A client sending requests as fast as it can is answered every one, in
// order, at the pace of a connection: it pays the time, nothing is lost.
TEST_F(ModbusTest, AFloodIsPacedAndAnsweredInFull) {
  StartGateway();
  const int fd = ConnectLoopback(modbusPort_);
  ASSERT_GE(fd, 0);
  constexpr int kRequests = 100;
  std::string flood;
  for (uint16_t tid = 1; tid <= kRequests; ++tid) {
    flood += ReadHolding(10, 1, tid);
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send(fd, flood));
  std::string replies;
  while (replies.size() < kRequests * 11u) {
    const auto more = Receive(fd);
    ASSERT_TRUE(more && !more->empty()) << replies.size() << " bytes came";
    replies += *more;
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent)
          .count();
  close(fd);
  ASSERT_EQ(replies.size(), kRequests * 11u);
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = replies.substr(static_cast<size_t>(i) * 11, 11);
    EXPECT_EQ(reply, Adu(static_cast<uint16_t>(i + 1), 1, 3, {}).substr(0, 4) +
                         std::string("\x00\x05\x01\x03\x02\x02\xEE", 7))
        << i;
  }
  // A lower bound only: the requests beyond the burst earn their turns.
  EXPECT_GE(took,
            (kRequests - modbus::kBurstRequests) / modbus::kRequestsPerSecond);
}

struct Garbage {
  const char* name;
  std::string bytes;
};

void PrintTo(const Garbage& c, std::ostream* out) { *out << c.name; }

class ModbusGarbageTest : public ModbusTest,
                          public ::testing::WithParamInterface<Garbage> {};

// Bytes that are no request close their connection, and only it.
TEST_P(ModbusGarbageTest, ClosesTheConnectionAndServesOn) {
  StartGateway();
  const int bystander = ConnectLoopback(modbusPort_);
  ASSERT_GE(bystander, 0);
  const int fd = ConnectLoopback(modbusPort_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, GetParam().bytes));
  EXPECT_EQ(Receive(fd), std::string());
  close(fd);
  ASSERT_TRUE(Send(bystander, ReadHolding(0, 1)));
  const auto reply = Receive(bystander);
  EXPECT_TRUE(reply && reply->size() == 11);
  close(bystander);
  ExpectServed();
  EXPECT_TRUE(gateway_->Running());
}

INSTANTIATE_TEST_SUITE_P(
    Modbus, ModbusGarbageTest,
    ::testing::Values(
        Garbage{"HttpRequest", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        Garbage{"ProtocolNotZero", std::string("\x00\x01\x00\x01\x00\x06\x01"
                                               "\x03\x00\x00\x00\x01",
                                               12)},
        Garbage{"LengthZero", std::string("\x00\x01\x00\x00\x00\x00\x01", 7)},
        Garbage{"LengthPastTheLargestRequest",
                std::string("\x00\x01\x00\x00\x01\x00\x01\x03", 8)},
        // The header's length is shorter than what the function needs.
        Garbage{"ShortRead", std::string("\x00\x01\x00\x00\x00\x03\x01\x03"
                                         "\x00",
                                         9)},
        // Longer than the function needs: the bytes left would be read as
        // the next request.
        Garbage{"LongRead", std::string("\x00\x01\x00\x00\x00\x08\x01\x03"
                                        "\x00\x00\x00\x01\xAA\xBB",
                                        14)},
        // Function 16 whose byte count runs past the header's length.
        Garbage{"WriteCountPastTheEnd",
                std::string("\x00\x01\x00\x00\x00\x09\x01\x10\x00\x0A\x00\x01"
                            "\xC8\x00\x01",
                            15)}),
    [](const auto& info) { return std::string(info.param.name); });

// An idle connection is closed after idle_s, a half-sent request too.
TEST_F(ModbusTest, IdleConnectionsAreClosed) {
  StartGateway("idle_s = 1\n");
  const int served = ConnectLoopback(modbusPort_);
  const int half = ConnectLoopback(modbusPort_);
  ASSERT_GE(served, 0);
  ASSERT_GE(half, 0);
  ASSERT_TRUE(Send(served, ReadHolding(0, 1)));
  EXPECT_EQ(Receive(served).value_or("").size(), 11u);
  ASSERT_TRUE(Send(half, ReadHolding(0, 1).substr(0, 5)));
  EXPECT_EQ(Receive(served), std::string());
  EXPECT_EQ(Receive(half), std::string());
  close(served);
  close(half);
  ExpectServed();
}

// A network outside 'allow' is refused at once.
TEST_F(ModbusTest, ClientsOutsideAllowAreRefused) {
  StartGateway("allow = [\"10.0.0.0/8\"]\n");
  const int fd = ConnectLoopback(modbusPort_);
  ASSERT_GE(fd, 0);
  Send(fd, ReadHolding(0, 1));
  EXPECT_EQ(Receive(fd), std::string());
  close(fd);
  EXPECT_TRUE(WaitForLog("not in 'allow'"));
}

// A reload moves a variable to another register; the door follows.
TEST_F(ModbusTest, ReloadFollowsTheNewMap) {
  StartGateway();
  std::string plant = Plant();
  plant.replace(plant.find("register = 10\n"), 14, "register = 12\n");
  dir_.Write("plant.toml", plant);
  gateway_->Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("reloaded"));
  EXPECT_EQ(Pymodbus(json::array({Read(3, 12, 1), Read(3, 10, 1)})),
            json::array({Registers({750}), Exception(0x02)}));
}

// The door's rule of freshness on an injected clock: a value that turned
// stale is no value, whatever number it held.
TEST(ModbusDoor, StaleValueAnswersTargetFailed) {
  PlantResult read = ParsePlant(R"([gateway]
name = "hall"
[broker]
host = "127.0.0.1"
[modbus]
listen = "127.0.0.1:1"
[[line]]
name = "line1"
port = "/dev/null-port"
slow_poll_ms = 1000
timeout_ms = 200
[[line.variable]]
name = "t"
address = "0100"
interval_ms = 1000
register = 7
)",
                                "plant.toml");
  ASSERT_TRUE(read.plant) << read.error;
  LineTable lines;
  SteadyTime now{};
  modbus::ModbusDoor door(*read.plant,
                          DoorContext{lines, false, nullptr, nullptr},
                          [&now] { return now; });
  uint16_t word = 0;
  EXPECT_EQ(door.ReadRegisters(7, 1, &word), modbus::kTargetFailed);
  Sample sample;
  sample.raw = 1234;
  sample.value = 1234;
  sample.lastOk = true;
  sample.goodAtSteady = now;
  door.Sampled(read.plant->lines[0], 0, sample);
  now += std::chrono::milliseconds(3000);  // the bound: 3 x 1000 ms
  EXPECT_EQ(door.ReadRegisters(7, 1, &word), 0);
  EXPECT_EQ(word, 1234);
  now += std::chrono::milliseconds(1);
  word = 0;
  EXPECT_EQ(door.ReadRegisters(7, 1, &word), modbus::kTargetFailed);
  EXPECT_EQ(word, 0);
  sample.lastOk = false;
  sample.goodAtSteady = now;
  door.Sampled(read.plant->lines[0], 0, sample);
  EXPECT_EQ(door.ReadRegisters(7, 1, &word), modbus::kTargetFailed);
}

}  // namespace
}  // namespace gateway::test

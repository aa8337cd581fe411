// Real parts for the gateway's tests: a mosquitto broker on 127.0.0.1, the
// gateway as a process, and an MQTT client that records what arrives.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "r2600sim/simulator.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway::test {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// A program run with its output kept in a file, by the tests' one spawner.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& errFile)
      : program_(kaviros::e2e::OutputFile{errFile}, program, args) {}
  bool Running() { return program_.Running(); }
  void Signal(int signal) { program_.Signal(signal); }
  // The exit status (128 + signal when killed); -1 when it did not end
  // within the hang guard, after which it is killed.
  int Wait();

 private:
  kaviros::e2e::RunningProgram program_;
};

class Broker {
 public:
  // `extra`: further lines of mosquitto.conf for the listener.
  // `persistent`: sessions and their queues, QoS 0 included, survive a
  // restart after SIGTERM.
  Broker(const TempDir& dir, int port, const std::string& extra = "",
         bool persistent = false);
  ~Broker();
  // Starts mosquitto and waits until it takes connections.
  bool Start();
  void Kill(int signal);
  // A signal without waiting for the end: SIGSTOP freezes the broker with
  // its connections open, as a dead host looks until the keepalive ends.
  void Signal(int signal);
  int port() const { return port_; }

 private:
  std::string config_;
  std::string log_;
  int port_;
  std::unique_ptr<Process> process_;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::chrono::steady_clock::time_point at;
};

// Hang guard of every wait: long, and a failure when it runs out.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// A blocking connection to 127.0.0.1:port whose reads and writes give up
// after the hang guard; -1 when refused.
int ConnectLoopback(int port);

// A file's whole text; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Polls a file that another process appends to (a log), with the hang
// guard, until `condition` holds for its text or it holds `text`.
bool WaitForFile(const std::string& path,
                 const std::function<bool(const std::string&)>& condition);
bool WaitForFileText(const std::string& path, const std::string& text);

class Client {
 public:
  struct Login {
    std::string username;
    std::string password;
    std::string caFile;  // TLS when set
  };
  // `sessionId`: a session the broker keeps, queue and all, while the
  // client is away (with a persistent broker, across its restart).
  explicit Client(int port, const std::string& subscription = "#",
                  const Login& login = {}, const std::string& sessionId = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits until the broker acknowledged the subscription.
  bool Ready();
  void Publish(const std::string& topic, const std::string& payload,
               bool retain = false);

  std::vector<Received> Messages();
  // Waits until `condition` holds for the messages so far; false after the
  // hang guard.
  bool WaitFor(
      const std::function<bool(const std::vector<Received>&)>& condition);
  // The first message on `topic` at or after position `from` for which
  // `match` holds.
  std::optional<Received> WaitForMessage(
      const std::string& topic, size_t from = 0,
      const std::function<bool(const nlohmann::json&)>& match = nullptr);
  std::optional<Received> WaitForText(const std::string& topic,
                                      const std::string& payload,
                                      size_t from = 0);
  size_t Count();

 private:
  static void OnMessage(mosquitto*, void*, const mosquitto_message*);
  static void OnConnect(mosquitto*, void*, int);
  static void OnSubscribe(mosquitto*, void*, int, int, const int*);

  mosquitto* mosq_ = nullptr;
  std::string subscription_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> messages_;
  bool subscribed_ = false;
};

// A broker that misbehaves: it accepts each connection, then either sends
// a packet no client may take, or refuses every subscription (SUBACK 0x80)
// and otherwise keeps the connection, answering pings. Counts the
// connections it got.
class FakeBroker {
 public:
  enum class Mode { kProtocolError, kRefuseSubscription };
  explicit FakeBroker(Mode mode = Mode::kProtocolError);
  ~FakeBroker();
  int port() const { return port_; }
  bool WaitForConnections(int count);

 private:
  void Serve();
  void Session(int fd);
  void Answer(int fd, unsigned char type, const std::string& body);
  Mode mode_;
  int listener_ = -1;
  int port_ = -1;
  int wake_[2] = {-1, -1};  // written to end the session in progress
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connections_ = 0;
};

// A simulator on the pseudo-terminal linked at `dir`/`link`, frozen (values
// change only when a test sets them) and asking for service; null, with the
// failure added, when it does not start.
std::unique_ptr<r2600sim::Simulator> StartSimulator(
    const TempDir& dir, std::vector<uint8_t> stations, const std::string& link);

// The suites' plant "hall": line1 holds stations 01 and 02, line2 station
// 03; these are the values the tests expect before they change any.
void SeedHallLine1(r2600sim::Controller& controller);
void SeedHallLine2(r2600sim::Controller& controller);

// What the gateway's suites stand on: a folder, mosquitto on a free port,
// the hall's simulators (line1, and line2 where asked), a client recording
// what arrives, and the gateway as a process with its log. Each suite's
// SetUp says which parts it needs.
class HallTest : public ::testing::Test {
 protected:
  struct Parts {
    bool persistentBroker = false;
    bool line2 = true;
    std::string subscription = "kaviros/#";
  };
  void StartParts(const Parts& parts);
  // The gateway killed, the parts stopped; on a failure the gateway's log
  // and MoreOnFailure() are shown.
  void TearDown() override;
  virtual std::string MoreOnFailure() const { return ""; }

  std::string Log() const { return dir_.path() + "/gateway.log"; }
  bool WaitForLog(const std::string& text) const {
    return WaitForFileText(Log(), text);
  }
  // Writes `plant` to plant.toml and starts the gateway on it with the
  // driver of this build; `environment` (NAME=value) where given.
  void StartGatewayOn(const std::string& plant,
                      std::vector<std::string> extra = {},
                      std::vector<std::string> environment = {});

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<r2600sim::Simulator> sim1_;
  std::unique_ptr<r2600sim::Simulator> sim2_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Process> gateway_;
  std::string plantFile_;
};

}  // namespace gateway::test

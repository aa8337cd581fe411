/*
 * Test scaffolding for the gateway. It provides a temporary directory, a real mosquitto broker or
 * an in-process fake one, an MQTT client that records everything it receives, controller
 * simulators, and the gateway program run as a child process. Every wait is bounded by kHangGuard,
 * so a stuck piece fails the test instead of hanging it. HallTest::StartParts brings up the broker
 * first, then the seeded simulators, then the client, and waits until the client is subscribed;
 * StartGatewayOn then writes the plant file and launches the gateway. Client callbacks run on
 * mosquitto's network thread and hand results to the test thread through mutex_ and changed_.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace gateway::test {

TempDir::TempDir() {
  char pattern[] = "/tmp/kaviros-gateway-XXXXXX";
  // If mkdtemp fails, path_ stays empty; StartParts asserts on that, and the destructor then skips
  // removal.
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
  // mosquitto started as root reads its files as its own user.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name,
                           const std::string& text) const {
  const std::string file = path_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned; a failure to open it is silent.
  std::ofstream(file) << text;
  return file;
}

// Returns a connected descriptor, or -1 if the connection is refused. Because of the receive and
// send timeouts, a read or write on it fails after kHangGuard instead of blocking forever.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval guard{};
  guard.tv_sec = std::chrono::seconds(kHangGuard).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// is closed again so the broker can bind that port. Returns -1 if bind or getsockname fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// A file that cannot be opened yields an empty string, so waiters simply keep polling until it
// appears.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls a file that another process appends to, with the hang guard.
bool WaitForFile(const std::string& path,
                 const std::function<bool(const std::string&)>& condition) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  // The condition is tested before the deadline, so a file that is already complete returns true
  // without sleeping; otherwise it is re-read every 20 ms.
  while (!condition(ReadAll(path))) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool WaitForFileText(const std::string& path, const std::string& text) {
  return WaitForFile(path, [&](const std::string& held) {
    return held.find(text) != std::string::npos;
  });
}

// Finish is bounded by kHangGuard; only the exit status is passed on.
int Process::Wait() { return program_.Finish(kHangGuard).status; }

Broker::Broker(const TempDir& dir, int port, const std::string& extra,
               bool persistent)
    : config_(dir.path() + "/mosquitto.conf"),
      log_(dir.path() + "/mosquitto.log"),
      port_(port) {
  std::ofstream config(config_);
  // A non-empty extra replaces the anonymous-access line entirely, so a caller passing extra must
  // supply its own authentication settings.
  config << "listener " << port << " 127.0.0.1\n"
         << (extra.empty() ? "allow_anonymous true\n" : extra);
  if (!persistent) {
    config << "persistence false\n";
    return;
  }
  // Written by mosquitto, which may have dropped root for its own user.
  const std::string store = dir.path() + "/store/";
  std::filesystem::create_directory(store);
  chmod(store.c_str(), 0777);
  // queue_qos0_messages makes the broker also store QoS 0 messages for a disconnected persistent
  // client, not only QoS 1 and 2.
  config << "persistence true\npersistence_location " << store
         << "\nqueue_qos0_messages true\n";
}

Broker::~Broker() { Kill(SIGTERM); }

// Probes the port every 20 ms until a connect succeeds. It gives up early with false if mosquitto
// exits, for example on a bad config or a taken port.
bool Broker::Start() {
  process_ = std::make_unique<Process>(
      "/usr/sbin/mosquitto", std::vector<std::string>{"-c", config_}, log_);
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < until && process_->Running()) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    const bool up =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Broker::Signal(int signal) {
  if (process_) process_->Signal(signal);
}

// Reset after the wait, so a second Kill, or the destructor, does nothing.
void Broker::Kill(int signal) {
  if (!process_) return;
  process_->Signal(signal);
  process_->Wait();
  process_.reset();
}

Client::Client(int port, const std::string& subscription, const Login& login,
               const std::string& sessionId)
    : subscription_(subscription) {
  mosquitto_lib_init();
  // An empty sessionId gives a generated id with a clean session. A given id keeps its session, so
  // the broker can queue messages while the client is away. Passing this as userdata lets the
  // static callbacks reach the object.
  mosq_ = sessionId.empty() ? mosquitto_new(nullptr, true, this)
                            : mosquitto_new(sessionId.c_str(), false, this);
  if (!login.username.empty()) {
    mosquitto_username_pw_set(mosq_, login.username.c_str(),
                              login.password.c_str());
  }
  if (!login.caFile.empty()) {
    mosquitto_tls_set(mosq_, login.caFile.c_str(), nullptr, nullptr, nullptr,
                      nullptr);
  }
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  // Reconnects wait 1 to 2 seconds; because OnConnect subscribes on every successful connect, the
  // subscription is renewed after each reconnect.
  mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
  // From here on, callbacks run on mosquitto's own thread, concurrently with the test thread.
  mosquitto_loop_start(mosq_);
}

Client::~Client() {
  // Disconnecting first lets loop_stop without force return once the network thread sees the
  // disconnect.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void Client::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* client = static_cast<Client*>(self);
  if (rc == 0) {
    // Subscribes at QoS 1 on every accepted connect; a refused connect leaves subscribed_ false,
    // so Ready times out.
    mosquitto_subscribe(mosq, nullptr, client->subscription_.c_str(), 1);
  }
}

void Client::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* client = static_cast<Client*>(self);
  {
    std::lock_guard lock(client->mutex_);
    client->subscribed_ = true;
  }
  client->changed_.notify_all();
}

void Client::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* client = static_cast<Client*>(self);
  {
    std::lock_guard lock(client->mutex_);
    // The payload is copied with its explicit length, so zero bytes inside it survive; the arrival
    // time is taken here, on the network thread.
    client->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload),
                     static_cast<size_t>(m->payloadlen)),
         m->retain, std::chrono::steady_clock::now()});
  }
  client->changed_.notify_all();
}

bool Client::Ready() {
  std::unique_lock lock(mutex_);
  // Returns false if no SUBACK arrives within kHangGuard.
  return changed_.wait_for(lock, kHangGuard, [&] { return subscribed_; });
}

void Client::Publish(const std::string& topic, const std::string& payload,
                     bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(),
                    static_cast<int>(payload.size()), payload.data(), 1,
                    retain);
}

FakeBroker::FakeBroker(Mode mode) : mode_(mode) {
  // The wake_ pipe lets the destructor break an active Session out of poll. On any setup failure
  // the constructor returns without starting the thread, and port_ keeps its initial value.
  if (pipe(wake_) != 0) return;
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) !=
          0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeBroker::~FakeBroker() {
  // shutdown makes a blocked accept fail, which ends Serve; the byte written to the pipe ends a
  // session that is still running.
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    // The session then ends when the client goes.
  }
  if (thread_.joinable()) thread_.join();
  for (const int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Serves one client at a time; a second connection waits in the listen backlog until the current
// session ends.
void FakeBroker::Serve() {
  while (true) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    Session(fd);
    close(fd);
  }
}

// The client's packets walked by their lengths, never by looking for a
// byte: a PUBLISH may hold any byte in its length or payload. A packet is
// a type byte, its remaining length (1 to 4 bytes of 7 bits, low first),
// then that many bytes.
void FakeBroker::Session(int fd) {
  std::string got;
  size_t at = 0;  // where the next packet begins
  char buffer[512];
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Blocks with no timeout. A poll error, or any event on the wake pipe, ends the session.
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    got.append(buffer, static_cast<size_t>(n));
    while (at < got.size()) {
      size_t length = 0;
      size_t header = 1;
      bool whole = false;
      // For bytes 0x30 0xC1 0x02, the first length byte adds 0x41, which is 65, and continues; the
      // second adds 2 << 7, which is 256. That gives length 321 and header 3. At most four length
      // bytes are read.
      for (int shift = 0; shift < 28 && at + header < got.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(got[at + header++]);
        length |= static_cast<size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
          whole = true;
          break;
        }
      }
      // A packet whose length bytes or body have not all arrived stays in got from at onward and
      // waits for the next read.
      if (!whole || got.size() < at + header + length) break;
      Answer(fd, static_cast<unsigned char>(got[at]),
             got.substr(at + header, length));
      at += header + length;
    }
    // Only the answered packets are dropped, so a partial packet moves to the front of got.
    got.erase(0, at);
    at = 0;
  }
}

void FakeBroker::Answer(int fd, unsigned char type, const std::string& body) {
  auto send = [fd](std::initializer_list<unsigned char> bytes) {
    const std::vector<unsigned char> packet(bytes);
    return write(fd, packet.data(), packet.size()) ==
           static_cast<ssize_t>(packet.size());
  };
  // The CONNACK carries session-present 0 and return code 0.
  if (type == 0x10) {  // CONNECT: accepted
    // A last packet of the reserved type 0, which no client may take.
    const bool sent = mode_ == Mode::kProtocolError
                          ? send({0x20, 0x02, 0x00, 0x00, 0x00, 0x00})
                          : send({0x20, 0x02, 0x00, 0x00});
    // The count is what the tests look at: count only what the client got.
    if (sent) {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    // Notifies even when the send failed; waiters simply re-check the unchanged count.
    changed_.notify_all();
  } else if (type == 0x82 && body.size() >= 2 &&
             mode_ == Mode::kRefuseSubscription) {  // SUBSCRIBE: refused
    send({0x90, 0x03, static_cast<unsigned char>(body[0]),
          static_cast<unsigned char>(body[1]), 0x80});
  } else if (type == 0xc0) {  // PINGREQ
    // Answering PINGREQ keeps the client's keepalive satisfied, so a session only ends from the
    // client side or on shutdown.
    send({0xd0, 0x00});
  }
}

bool FakeBroker::WaitForConnections(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kHangGuard,
                           [&] { return connections_ >= count; });
}

std::vector<Received> Client::Messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

size_t Client::Count() {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

bool Client::WaitFor(
    const std::function<bool(const std::vector<Received>&)>& condition) {
  std::unique_lock lock(mutex_);
  // The condition runs with mutex_ held on each notification, so it must not call Messages or
  // Count, which lock the same mutex.
  return changed_.wait_for(lock, kHangGuard,
                           [&] { return condition(messages_); });
}

std::optional<Received> Client::WaitForMessage(
    const std::string& topic, size_t from,
    const std::function<bool(const nlohmann::json&)>& match) {
  std::optional<Received> found;
  WaitFor([&](const std::vector<Received>& all) {
    // from skips messages already handled; callers pass a Count taken earlier. Returns the first
    // match at or after from, or nullopt on timeout.
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].topic != topic) continue;
      if (match) {
        // Parsing without exceptions means non-JSON payloads are skipped when match is given; with
        // no match, any message on the topic counts.
        const auto j = nlohmann::json::parse(all[i].payload, nullptr, false);
        if (j.is_discarded() || !match(j)) continue;
      }
      found = all[i];
      return true;
    }
    return false;
  });
  return found;
}

std::optional<Received> Client::WaitForText(const std::string& topic,
                                            const std::string& payload,
                                            size_t from) {
  std::optional<Received> found;
  WaitFor([&](const std::vector<Received>& all) {
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].topic == topic && all[i].payload == payload) {
        found = all[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// The link is placed inside dir. On failure this records a non-fatal test failure and returns
// nullptr, so the caller must check the result, as StartParts does.
std::unique_ptr<r2600sim::Simulator> StartSimulator(
    const TempDir& dir, std::vector<uint8_t> stations,
    const std::string& link) {
  r2600sim::SimulatorOptions options;
  options.controller.stations = std::move(stations);
  options.controller.frozen = true;
  options.controller.service_request = true;
  options.link = dir.path() + "/" + link;
  auto sim = std::make_unique<r2600sim::Simulator>(options);
  std::string error;
  if (!sim->Start(&error)) {
    ADD_FAILURE() << "simulator: " << error;
    return nullptr;
  }
  return sim;
}

// Seeds stations 0x01 and 0x02, the stations StartParts gives the line1 simulator.
void SeedHallLine1(r2600sim::Controller& controller) {
  controller.SetCycle(0x01, {205, 210, 40, -5});
  controller.SetCycle(0x02, {-12, 0, 0, -12});
  controller.SetValue(0x01, 0x00, 750);
}

// Seeds station 0x03, the only station of the line2 simulator.
void SeedHallLine2(r2600sim::Controller& controller) {
  controller.SetCycle(0x03, {333, 300, 10, 33});
}

void HallTest::StartParts(const Parts& parts) {
  // An empty path means mkdtemp failed.
  ASSERT_FALSE(dir_.path().empty());
  port_ = FreePort();
  broker_ = std::make_unique<Broker>(dir_, port_, "", parts.persistentBroker);
  ASSERT_TRUE(broker_->Start()) << "mosquitto did not start";
  sim1_ = StartSimulator(dir_, {0x01, 0x02}, "line1");
  ASSERT_TRUE(sim1_);
  SeedHallLine1(sim1_->controller());
  if (parts.line2) {
    sim2_ = StartSimulator(dir_, {0x03}, "line2");
    ASSERT_TRUE(sim2_);
    SeedHallLine2(sim2_->controller());
  }
  // The client's subscription is confirmed before StartParts returns, so any gateway started
  // afterwards publishes to a listening client.
  client_ = std::make_unique<Client>(port_, parts.subscription);
  ASSERT_TRUE(client_->Ready());
}

void HallTest::TearDown() {
  // The gateway goes first, so it is no longer talking to the simulators or the broker when they
  // stop; the broker is released last.
  if (gateway_) gateway_->Signal(SIGKILL);
  gateway_.reset();
  client_.reset();
  if (sim1_) sim1_->Stop();
  if (sim2_) sim2_->Stop();
  broker_.reset();
  if (HasFailure()) {
    // The gateway log is printed, followed by whatever MoreOnFailure returns.
    std::cerr << "gateway log:\n" << ReadAll(Log()) << MoreOnFailure();
  }
}

void HallTest::StartGatewayOn(const std::string& plant,
                              std::vector<std::string> extra,
                              std::vector<std::string> environment) {
  plantFile_ = dir_.Write("plant.toml", plant);
  std::vector<std::string> args{plantFile_, "--driver", KAVIROS_DRIVER,
                                "--log-level", "debug"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (environment.empty()) {
    gateway_ = std::make_unique<Process>(GATEWAY_PROGRAM, args, Log());
    return;
  }
  environment.push_back(GATEWAY_PROGRAM);
  // With variables, the gateway runs through env. The arguments become the variables, then the
  // program, then the plant file and options; env sets the variables and then runs the program.
  args.insert(args.begin(), environment.begin(), environment.end());
  gateway_ = std::make_unique<Process>("/usr/bin/env", args, Log());
}

}  // namespace gateway::test

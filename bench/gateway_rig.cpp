/*
 * Helpers shared by the gateway benches. Scratch owns a temporary folder. The config files, the
 * links the simulators make and their error logs all go into that folder. FreePort, StartBroker,
 * StartLines and StartGateway start the broker, the r2600-sim lines and the gateway as Child
 * processes. StartLines returns only once every line's link exists, because the plant that
 * WritePlant writes names those links as serial ports. Readings come from /proc. Subscriber
 * records every message with its wall-clock arrival time; mosquitto's own thread fills the list
 * under mutex_.
 */
#include "gateway_rig.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kaviros::bench {

Scratch::Scratch() {
  // mkdtemp replaces the XXXXXX in place, so the name must be a writable array.
  char folder[] = "/tmp/kaviros-bench-gateway-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  path_ = folder;
}

Scratch::~Scratch() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

int FreePort() {
  // Binding to port 0 lets the kernel pick a free port. The socket is closed before returning, so
  // the port is only free at the time it was chosen.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (fd >= 0 &&
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double WallSeconds() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool StartBroker(const std::string& folder, int port, Child* broker) {
  const std::string conf = folder + "/m.conf";
  std::ofstream(conf) << "listener " << port
                      << " 127.0.0.1\nallow_anonymous true\n";
  return broker->Start({"/usr/sbin/mosquitto", "-c", conf});
}

void WritePlant(const std::string& path, const std::string& folder, int port,
                int lines, const std::vector<PlantVariable>& variables,
                int intervalMs, int httpPort, int modbusPort) {
  std::ofstream plant(path);
  plant << "[gateway]\nname = \"bench\"\n[broker]\nhost = \"127.0.0.1\"\n"
        << "port = " << port << "\n";
  if (httpPort != 0) {
    plant << "[http]\nlisten = \"127.0.0.1:" << httpPort << "\"\n";
  }
  if (modbusPort != 0) {
    plant << "[modbus]\nlisten = \"127.0.0.1:" << modbusPort << "\"\n";
  }
  // Registers are numbered across all lines: with 2 lines of 10 variables, l1 gets 0–9 and l2 gets
  // 10–19.
  int registers = 0;
  for (int l = 1; l <= lines; ++l) {
    plant << "[[line]]\nname = \"l" << l << "\"\nport = \"" << folder << "/l"
          << l << "\"\n";
    for (const PlantVariable& v : variables) {
      plant << "[[line.variable]]\nname = \"v" << v.code << "\"\naddress = \"01"
            << v.code << "\"\ninterval_ms = " << intervalMs << "\n";
      if (v.writable) plant << "writable = true\n";
      if (modbusPort != 0) plant << "register = " << registers++ << "\n";
    }
  }
}

bool StartLines(const std::string& folder, int lines, bool keepErrors,
                std::vector<Child>* simulators) {
  const std::string sim = OwnFolder() + "/r2600-sim";
  for (int l = 1; l <= lines; ++l) {
    const std::string link = folder + "/l" + std::to_string(l);
    // "" sends the simulator's standard error to /dev/null.
    const std::string err =
        keepErrors ? folder + "/sim" + std::to_string(l) + ".err" : "";
    Child child;
    if (!child.Start({sim, "--baud", "9600", "--set", "02=600", "--link", link},
                     "", err)) {
      return false;
    }
    simulators->push_back(std::move(child));
  }
  // The links are checked only after all simulators are started, so the simulators start up side
  // by side. Each link gets 300 tries × 0.1 s, about 30 s.
  for (int l = 1; l <= lines; ++l) {
    const std::string link = folder + "/l" + std::to_string(l);
    for (int tries = 0; !std::filesystem::is_symlink(link); ++tries) {
      if (tries == 300) {
        std::fprintf(stderr, "r2600-sim made no %s\n", link.c_str());
        return false;
      }
      SleepSeconds(0.1);
    }
  }
  return true;
}

int64_t ServedRequests(const std::string& errPath) {
  // "r2600-sim: stopped; 1234 requests, ..."
  std::ifstream in(errPath);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  const size_t at = text.rfind(" requests");
  if (at == std::string::npos) return -1;
  // The scan runs back from the last " requests" to the first character that is not a digit: in
  // "stopped; 1234 requests", from lands on '1'.
  const size_t from = text.find_last_not_of("0123456789", at - 1) + 1;
  return std::atoll(text.c_str() + from);
}

bool StartGateway(const std::string& plant, const std::string& errPath,
                  Child* gateway) {
  return gateway->Start({OwnFolder() + "/melbax-gateway", plant}, "", errPath);
}

double ProcessCpuSeconds(pid_t pid) {
  // Fields 14 and 15, utime and stime, after "pid (comm)"; comm may hold
  // spaces, so count from its closing parenthesis (field 2).
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atoll(field.c_str());
  }
  // 250 ticks at 100 ticks per second give 2.5 s.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value is in kB; atoll skips the spaces after "VmRSS:" and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

Subscriber::Subscriber() {
  mosquitto_lib_init();
  // A generated client id, a clean session, and this as the user data handed to both callbacks.
  client_ = mosquitto_new(nullptr, true, this);
  mosquitto_message_callback_set(client_, OnMessage);
  mosquitto_subscribe_callback_set(client_, OnSubscribe);
}

Subscriber::~Subscriber() {
  Stop();
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

bool Subscriber::Start(int port, const std::string& filter) {
  // The broker may have only just started.
  int tries = 0;
  // 100 tries × 0.05 s, about 5 s, with a 60 s keepalive.
  while (mosquitto_connect(client_, "127.0.0.1", port, 60) !=
         MOSQ_ERR_SUCCESS) {
    if (++tries == 100) {
      std::fprintf(stderr, "no broker on port %d\n", port);
      return false;
    }
    SleepSeconds(0.05);
  }
  if (mosquitto_subscribe(client_, nullptr, filter.c_str(), 0) !=
          MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  looping_ = true;
  // Up to 500 × 10 ms = 5 s for the broker's acknowledgement to set subscribed_.
  for (int waited = 0; waited < 500; ++waited) {
    {
      const std::lock_guard lock(mutex_);
      if (subscribed_) return true;
    }
    SleepSeconds(0.01);
  }
  std::fprintf(stderr, "the broker did not confirm %s\n", filter.c_str());
  return false;
}

void Subscriber::Stop() {
  // After a failed Start, or a second call, this returns at once.
  if (!looping_) return;
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  looping_ = false;
}

std::vector<Subscriber::Message> Subscriber::Messages() {
  const std::lock_guard lock(mutex_);
  // A copy, so the caller can read it while the loop thread keeps appending.
  return messages_;
}

size_t Subscriber::Count() {
  const std::lock_guard lock(mutex_);
  return messages_.size();
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  // Wall-clock time, so that it can be compared with the UTC "ts" stamps.
  const double arrived = WallSeconds();
  auto* subscriber = static_cast<Subscriber*>(self);
  const std::lock_guard lock(subscriber->mutex_);
  subscriber->messages_.push_back(
      {arrived, m->topic,
       m->payloadlen > 0 ? std::string(static_cast<const char*>(m->payload),
                                       static_cast<size_t>(m->payloadlen))
                         : std::string()});
}

void Subscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* subscriber = static_cast<Subscriber*>(self);
  const std::lock_guard lock(subscriber->mutex_);
  subscriber->subscribed_ = true;
}

}  // namespace kaviros::bench

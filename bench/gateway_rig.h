// What the gateway benches share: a scratch folder, a broker on a free
// local port, lines paced at 9600 baud 8E1 by r2600-sim, the plant file
// naming them, the gateway itself, a subscriber that stamps each message as
// it arrives, and the gateway's own figures from /proc.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "child.h"

namespace kaviros::bench {

// A folder of its own, removed with everything in it at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A local TCP port nothing listens on right now.
int FreePort();

void SleepSeconds(double seconds);
double WallSeconds();  // since the epoch, as message time stamps are

// The broker, listening on 127.0.0.1:port; its configuration in `folder`.
bool StartBroker(const std::string& folder, int port, Child* broker);

// One variable of every line: "F0" is read as 01F0, station 1.
struct PlantVariable {
  std::string code;
  bool writable = false;
};

// The plant file: gateway "bench" with a broker on `port`, lines l1..lN at
// `folder`/l1.., each with the variables due every `intervalMs`; with a web
// server on 127.0.0.1:`httpPort` unless it is 0, and the Modbus door on
// 127.0.0.1:`modbusPort` unless it is 0, every variable at a register of
// its own from 0 up, line by line.
void WritePlant(const std::string& path, const std::string& folder, int port,
                int lines, const std::vector<PlantVariable>& variables,
                int intervalMs, int httpPort = 0, int modbusPort = 0);

// A simulator per line whose setpoint ramps, so that the cycle values
// change and get published; its standard error to `folder`/simN.err when
// `keepErrors`. Waits until every line's port is there.
bool StartLines(const std::string& folder, int lines, bool keepErrors,
                std::vector<Child>* simulators);

// Transactions a stopped line's simulator served, from its last words.
int64_t ServedRequests(const std::string& errPath);

bool StartGateway(const std::string& plant, const std::string& errPath,
                  Child* gateway);

// The gateway's processor time so far, all threads, user and system.
double ProcessCpuSeconds(pid_t pid);
// Its resident memory in kB.
int64_t ResidentKb(pid_t pid);

// Subscribed to one topic filter at the broker on `port`; each message is
// kept with the time it arrived.
class Subscriber {
 public:
  struct Message {
    double arrived;
    std::string topic;
    std::string payload;
  };

  Subscriber();
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Returns once the broker has confirmed the subscription.
  bool Start(int port, const std::string& filter);
  void Stop();
  std::vector<Message> Messages();
  size_t Count();

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*);

  mosquitto* client_ = nullptr;
  bool looping_ = false;
  std::mutex mutex_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

}  // namespace kaviros::bench

// The Modbus TCP server: libmodbus's listener, request parsing and replies
// on one thread of its own, with every connection's bounds. It knows no
// variables: each request goes to the door's handlers, and a write's
// reply waits, its connection's other requests with it, until the door
// finishes it; the other connections are served meanwhile.
//
// A connection is closed when it sends a malformed header or request,
// does not take its replies, or sends no request for idle_s; one beyond
// max_connections, or from outside 'allow', is closed at once. A
// connection's requests beyond kRequestsPerSecond wait for their turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plant/plant.h"

namespace gateway::modbus {

// What one connection may ask: requests a second, and at once. A SCADA
// reading 1000 registers ten times a second sends 100.
inline constexpr double kRequestsPerSecond = 200;
inline constexpr double kBurstRequests = 20;

// Exception codes as on the wire.
inline constexpr uint8_t kIllegalFunction = 0x01;
inline constexpr uint8_t kIllegalAddress = 0x02;
inline constexpr uint8_t kIllegalValue = 0x03;
inline constexpr uint8_t kDeviceFailure = 0x04;
inline constexpr uint8_t kDeviceBusy = 0x06;
inline constexpr uint8_t kTargetFailed = 0x0B;

class ModbusServer {
 public:
  // What a write comes to at once: an exception, none (done), or wait.
  struct Answer {
    uint8_t exception = 0;
    bool deferred = false;
  };
  struct Handlers {
    // Registers [start, start + count) into `words`; 0 or an exception.
    std::function<uint8_t(uint16_t start, uint16_t count, uint16_t* words)>
        read;
    // A write of `count` registers; when deferred, Finish(ticket) answers.
    std::function<Answer(uint16_t start, const uint16_t* words, uint16_t count,
                         uint64_t ticket, const std::string& peer)>
        write;
  };
  // Requests answered, by function and exception (0: a normal reply).
  struct Counts {
    std::map<std::pair<int, int>, uint64_t> requests;
    int open = 0;
    uint64_t refused = 0;
  };

  ModbusServer(ModbusConfig config, Handlers handlers);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Binds and starts serving; false with `error`.
  bool Start(std::string& error);
  void Stop();
  // The write `ticket` is done: 0 for the normal reply, else an
  // exception. From any thread; a ticket whose connection is gone is
  // dropped.
  void Finish(uint64_t ticket, uint8_t exception);
  Counts Counted() const;

 private:
  struct Connection;
  void Run();
  void Accept();
  // Handles the requests that have arrived in full, a few at a time.
  void Serve(Connection& c);
  // One request; false when the connection must close.
  bool Handle(Connection& c);
  bool Reply(Connection& c, const uint8_t* query, int length, int function,
             uint8_t exception, uint16_t start, uint16_t count,
             uint16_t* words);
  void Finished();
  void Close(int fd);
  void Count(int function, int exception);

  ModbusConfig config_;
  Handlers handlers_;
  void* listener_ = nullptr;  // libmodbus's context of the listener
  int listenFd_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: finished writes, or stop
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::map<uint64_t, int> waiting_;  // ticket -> connection
  std::vector<int> more_;            // connections with requests left to serve
  uint64_t tickets_ = 0;

  std::mutex finishedMutex_;
  std::vector<std::pair<uint64_t, uint8_t>> finished_;

  mutable std::mutex countMutex_;
  Counts counts_;
};

}  // namespace gateway::modbus

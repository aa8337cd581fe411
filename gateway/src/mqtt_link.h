// The connection to the broker: libmosquitto on its own thread, which
// reconnects with backoff by itself. Publishing is safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "plant.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class MqttLink {
 public:
  struct Handlers {
    // After each (re)connection, on the link's thread: republish.
    std::function<void()> connected;
    std::function<void(const std::string& topic, const std::string& payload)>
        message;
  };

  MqttLink(const std::string& gatewayName, BrokerConfig broker,
           Handlers handlers);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts connecting; a broker that is not there yet is retried.
  bool Start(std::string& error);
  // Publishes offline, disconnects and ends the thread.
  void Stop();

  // Retained messages are dropped while disconnected (every current value
  // is republished on connect); others wait for the connection.
  void Publish(const std::string& topic, const std::string& payload,
               bool retain);

  // "<prefix>/<gateway name>"
  const std::string& base() const { return base_; }
  bool connected() const { return connected_; }
  const BrokerConfig& broker() const { return broker_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnPublish(mosquitto*, void* self, int mid);

  std::string base_;
  std::string clientId_;
  BrokerConfig broker_;
  Handlers handlers_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  bool started_ = false;
  bool looping_ = false;
  bool stopping_ = false;
  // Retries the first connection: the client's own loop only reconnects
  // once it has been connected.
  std::thread connector_;
  std::condition_variable stopped_;

  std::mutex mutex_;
  std::condition_variable published_;
  std::deque<std::pair<std::string, std::string>> waiting_;
  int lastMid_ = -1;
  int lastAcked_ = -1;
};

}  // namespace gateway

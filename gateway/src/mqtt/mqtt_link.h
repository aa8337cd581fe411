// The connection to the broker: libmosquitto driven by a loop thread of
// our own, which reconnects with backoff whatever ended the connection (a
// lost broker, a protocol or TLS error). Publishing is safe from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plant/plant.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class MqttLink {
 public:
  // Runs on the link's thread once the broker has a message (its PUBACK
  // at QoS 1, the write to the socket at QoS 0); never for one dropped.
  using Delivered = std::function<void()>;
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    Delivered delivered = {};  // PublishNow only
  };
  // What the profile says of the gateway's presence.
  struct Session {
    std::vector<std::string> subscriptions;
    // The last will, asked for before every connection attempt.
    std::function<Message()> will;
    // The attempt whose will was asked for last failed before its CONNECT
    // could go out, so the broker never had that will.
    std::function<void()> unsent;
    // Published on every connection, before the connected handler.
    std::optional<Message> hello;
    // Published before a clean disconnect, its acknowledgement awaited;
    // none when it returns nothing.
    std::function<std::optional<Message>()> goodbye;
  };
  struct Handlers {
    // After each (re)connection, on the link's thread: republish.
    std::function<void()> connected;
    // The connection ended (on the link's thread).
    std::function<void()> disconnected;
    // A request; `retained` when the broker kept it from earlier.
    std::function<void(const std::string& topic, const std::string& payload,
                       bool retained)>
        message;
    // The broker granted or refused the subscription to requests.
    std::function<void(bool granted)> subscribed;
  };

  // Messages kept for the next connect; past it the oldest goes.
  static constexpr size_t kMaxWaiting = 10000;

  MqttLink(Session session, const std::string& gatewayName, BrokerConfig broker,
           Handlers handlers);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts the loop thread; a broker that is not there yet is retried.
  bool Start(std::string& error);
  // Publishes the goodbye (waiting at most kOfflineWait for the broker's
  // acknowledgement), disconnects and ends the thread.
  void Stop();
  // Ends the connection cleanly, goodbye and all, and connects again.
  void Reconnect();

  // Retained messages are dropped while disconnected (every current value
  // is republished on connect); the others (write results) wait, each of
  // them, up to kMaxWaiting, and go out in order on the next connect.
  // `delivered`: see Message.
  void Publish(const std::string& topic, const std::string& payload,
               bool retain, Delivered delivered = {});
  // Sent only while connected, never kept for later; false when not sent.
  bool PublishNow(const Message& message);

  bool connected() const { return connected_; }
  const BrokerConfig& broker() const { return broker_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count,
                          const int* granted);
  // mutex_ held: publishes and notes what to run on its acknowledgement
  // (an acknowledgement takes the lock, so it never comes first).
  bool SendLocked(const std::string& topic, const std::string& payload, int qos,
                  bool retain, Delivered delivered);
  void Loop();
  void SayGoodbye();
  void Disconnect();

  Session session_;
  std::string clientId_;
  BrokerConfig broker_;
  Handlers handlers_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool reconnect_ = false;
  std::map<int, std::string> subscribing_;  // mid -> topic
  // Each its own request's answer: none may replace another.
  std::deque<std::pair<std::string, std::string>> waiting_;
  // By message id, which libmosquitto keeps to 16 bits: bounded.
  std::map<int, Delivered> delivering_;
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
};

}  // namespace gateway

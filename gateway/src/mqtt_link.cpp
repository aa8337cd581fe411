/*
 * Connects a libmosquitto client to the broker and keeps it connected. Start sets up the client
 * with a retained "offline" will on the status topic. It then hands the first connection to a
 * connector thread, which retries with doubling waits until the library's own loop is running.
 * From then on the library reconnects by itself and runs the callbacks on its thread. OnConnect
 * subscribes, publishes "online", flushes queued writes and calls the connected handler. mutex_
 * guards the queue, the stop flag and the acknowledgement ids that Stop waits on.
 */
#include "mqtt_link.h"

#include <mosquitto.h>

#include <chrono>

#include "log.h"

namespace gateway {
namespace {

// Backoff bounds in seconds, shared by the library's reconnects and by the connector thread's
// retries of the first connection.
constexpr int kReconnectMinS = 1;
constexpr int kReconnectMaxS = 30;

}  // namespace

// Every topic hangs under base_: a prefix "plant" and a gateway name "g1" give "plant/g1".
MqttLink::MqttLink(const std::string& gatewayName, BrokerConfig broker,
                   Handlers handlers)
    : base_(broker.prefix + "/" + gatewayName),
      clientId_("melbax-gateway-" + gatewayName),
      broker_(std::move(broker)),
      handlers_(std::move(handlers)) {}

MqttLink::~MqttLink() {
  // Stop ends the library's loop thread first, so no callback runs on a client being destroyed.
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttLink::Start(std::string& error) {
  // No persistent session: a write asked for while the gateway was away
  // is not done hours later.
  mosq_ = mosquitto_new(clientId_.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client";
    return false;
  }
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  // true makes the library's waits between reconnects double from 1 s up to 30 s.
  mosquitto_reconnect_delay_set(mosq_, kReconnectMinS, kReconnectMaxS, true);
  const std::string status = base_ + "/status";
  // The broker publishes this retained "offline" (7 bytes) on status if the connection ends
  // without a clean disconnect.
  int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", broker_.qos,
                              true);
  // Each step runs only while the earlier ones succeeded, so rc holds the first failure.
  if (rc == MOSQ_ERR_SUCCESS && !broker_.username.empty()) {
    // An empty password is passed as none, giving a login with a username only.
    rc = mosquitto_username_pw_set(
        mosq_, broker_.username.c_str(),
        broker_.password.empty() ? nullptr : broker_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && !broker_.caFile.empty()) {
    // TLS is used only when a CA file is set; the certificate and key are optional.
    rc = mosquitto_tls_set(
        mosq_, broker_.caFile.c_str(), nullptr,
        broker_.certFile.empty() ? nullptr : broker_.certFile.c_str(),
        broker_.keyFile.empty() ? nullptr : broker_.keyFile.c_str(), nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("MQTT set-up failed: ") + mosquitto_strerror(rc);
    return false;
  }
  // Set before the thread starts, so Stop joins it.
  started_ = true;
  connector_ = std::thread([this] {
    auto delay = std::chrono::seconds(kReconnectMinS);
    // The lock guards stopping_. It is released around the library calls so that Stop can set the
    // flag and notify in the meantime.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      int rc = mosquitto_connect_async(mosq_, broker_.host.c_str(),
                                       broker_.port, broker_.keepaliveS);
      // Once the loop runs, the library reconnects by itself, so the thread ends here with
      // looping_ set.
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
      lock.lock();
      if (rc == MOSQ_ERR_SUCCESS) {
        looping_ = true;
        return;
      }
      Log(Level::kWarning,
          "broker " + broker_.host + ":" + std::to_string(broker_.port) +
              " not reachable (" + mosquitto_strerror(rc) + "); retrying");
      stopped_.wait_for(lock, delay, [&] { return stopping_; });
      // The waits run 1, 2, 4, 8 and 16 s, then 30 s each. The wait_for ends early when Stop sets
      // stopping_.
      delay = std::min(delay * 2, std::chrono::seconds(kReconnectMaxS));
    }
  });
  return true;
}

void MqttLink::Stop() {
  // A second call, such as the destructor's after an explicit Stop, returns here.
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (connector_.joinable()) connector_.join();
  // Without a loop thread the client never had a connection to close.
  if (!looping_) return;
  if (connected_) {
    const std::string status = base_ + "/status";
    int mid = -1;
    // Offline is published by hand because a clean disconnect keeps the broker from sending the
    // will. Its acknowledgement is awaited only at QoS above 0.
    if (mosquitto_publish(mosq_, &mid, status.c_str(), 7, "offline",
                          broker_.qos, true) == MOSQ_ERR_SUCCESS &&
        broker_.qos > 0) {
      // Bounded: a broker that stopped answering must not hold the exit.
      std::unique_lock lock(mutex_);
      lastMid_ = mid;
      // The predicate is checked first, so an acknowledgement that arrived before the lock was
      // taken still ends the wait. A lost connection also ends it.
      published_.wait_for(lock, std::chrono::seconds(3),
                          [&] { return lastAcked_ == mid || !connected_; });
    }
  }
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  connected_ = false;
}

void MqttLink::Publish(const std::string& topic, const std::string& payload,
                       bool retain) {
  // Non-retained messages test connected_ under mutex_, the same lock OnConnect holds while it
  // sets the flag and flushes. So each one is either queued before the flush or sent after it.
  if (retain) {
    if (!connected_) return;
  } else {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      // At 10000 queued messages, the oldest write result gives way to the newest.
      if (waiting_.size() >= 10000) waiting_.pop_front();
      waiting_.emplace_back(topic, payload);
      return;
    }
  }
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                   static_cast<int>(payload.size()),
                                   payload.data(), broker_.qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    Log(Level::kDebug,
        "publish " + topic + " failed: " + mosquitto_strerror(rc));
  }
}

void MqttLink::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  // A refused connection is only logged; connected_ stays false.
  if (rc != 0) {
    Log(Level::kWarning, std::string("broker refused the connection: ") +
                             mosquitto_connack_string(rc));
    return;
  }
  Log(Level::kInfo, "connected to broker " + link->broker_.host + ":" +
                        std::to_string(link->broker_.port));
  // Requests arrive on base/<a>/<b>/set, with each + matching exactly one topic level.
  const std::string sets = link->base_ + "/+/+/set";
  mosquitto_subscribe(mosq, nullptr, sets.c_str(), link->broker_.qos);
  const std::string status = link->base_ + "/status";
  // The retained "online" (6 bytes) replaces the will's "offline" on status.
  mosquitto_publish(mosq, nullptr, status.c_str(), 6, "online",
                    link->broker_.qos, true);
  {
    std::lock_guard lock(link->mutex_);
    link->connected_ = true;
    // Queued writes go out in the order they were asked for, ahead of any publish made after
    // connected_ turns true.
    for (const auto& [topic, payload] : link->waiting_) {
      mosquitto_publish(mosq, nullptr, topic.c_str(),
                        static_cast<int>(payload.size()), payload.data(),
                        link->broker_.qos, false);
    }
    link->waiting_.clear();
  }
  // The handler is called outside the lock, on the library's thread, so it may call Publish.
  if (link->handlers_.connected) link->handlers_.connected();
}

void MqttLink::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  {
    std::lock_guard lock(link->mutex_);
    link->connected_ = false;
  }
  // Wakes Stop's wait for the offline acknowledgement, which cannot arrive on a lost connection.
  link->published_.notify_all();
  if (rc != 0) {
    Log(Level::kWarning, "lost the broker; reconnecting");
  }
}

void MqttLink::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* link = static_cast<MqttLink*>(self);
  if (!link->handlers_.message || m->topic == nullptr) return;
  // The payload is not NUL-terminated, so it is copied by its length.
  const std::string payload(static_cast<const char*>(m->payload),
                            static_cast<size_t>(m->payloadlen));
  link->handlers_.message(m->topic, payload);
}

void MqttLink::OnPublish(mosquitto*, void* self, int mid) {
  auto* link = static_cast<MqttLink*>(self);
  {
    std::lock_guard lock(link->mutex_);
    // Only the latest id is kept, and Stop compares it with the id of its offline message.
    link->lastAcked_ = mid;
  }
  link->published_.notify_all();
}

}  // namespace gateway

/*
 * Keeps one MQTT connection to the broker on a thread of its own, turning mosquitto's network loop
 * by hand and retrying with a delay that doubles from 1 s to at most 30 s. Publish and PublishNow
 * are called from other threads under mutex_; while no connection stands, non-retained messages
 * wait in waiting_ and go out in OnConnect, after the session's hello. The callbacks run on the
 * loop thread inside mosquitto_loop and share connected_, delivering_, subscribing_ and the
 * goodbye state with callers through mutex_. Start must succeed first; Stop ends the loop, which
 * says goodbye when connected, disconnects and is joined.
 */
#include "mqtt/mqtt_link.h"

#include <mosquitto.h>

#include <chrono>
#include <utility>

#include "common/log.h"

namespace gateway {
namespace {

constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectMost = std::chrono::seconds(30);
// How long one turn of the loop may wait for the socket: also how soon a
// stop is seen.
constexpr int kLoopTurnMs = 50;
constexpr auto kOfflineWait = std::chrono::seconds(1);
constexpr uint8_t kSubscriptionRefused = 0x80;
constexpr unsigned kInFlight = 100;

}  // namespace

MqttLink::MqttLink(Session session, const std::string& gatewayName,
                   BrokerConfig broker, Handlers handlers)
    : session_(std::move(session)),
      clientId_("melbax-gateway-" + gatewayName),
      broker_(std::move(broker)),
      handlers_(std::move(handlers)) {}

MqttLink::~MqttLink() {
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
  // Tells the library that other threads publish while this one turns the loop.
  mosquitto_threaded_set(mosq_, true);
  // Room for a replay's window of history beside the live values.
  mosquitto_max_inflight_messages_set(mosq_, kInFlight);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  int rc = MOSQ_ERR_SUCCESS;
  // A password is passed only with a username, and an empty one goes as null.
  if (!broker_.username.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, broker_.username.c_str(),
        broker_.password.empty() ? nullptr : broker_.password.c_str());
  }
  // TLS is used only when a CA file is given; the client certificate and key stay optional.
  if (rc == MOSQ_ERR_SUCCESS && !broker_.caFile.empty()) {
    rc = mosquitto_tls_set(
        mosq_, broker_.caFile.c_str(), nullptr,
        broker_.certFile.empty() ? nullptr : broker_.certFile.c_str(),
        broker_.keyFile.empty() ? nullptr : broker_.keyFile.c_str(), nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("MQTT set-up failed: ") + mosquitto_strerror(rc);
    return false;
  }
  // The thread starts only after every set-up step succeeded, so a false return leaves no thread
  // to join.
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// Our own loop rather than the library's thread: that one can end for good
// on some TLS and protocol errors, and then nothing would reconnect.
void MqttLink::Loop() {
  auto delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectFirst);
  bool tried = false;
  bool up = false;  // a socket the loop can serve
  std::unique_lock lock(mutex_);
  // stopping_ is read under mutex_, and the lock is dropped for the network work so Publish and
  // the callbacks can take it meanwhile.
  while (!stopping_) {
    lock.unlock();
    if (!up) {
      // The will may change from one connection to the next.
      if (session_.will) {
        const Message will = session_.will();
        mosquitto_will_set(mosq_, will.topic.c_str(),
                           static_cast<int>(will.payload.size()),
                           will.payload.data(), will.qos, will.retain);
      }
      // The first attempt connects with the broker's host and port; later ones reconnect with what
      // that call stored. Success only opens the socket: connected_ waits for OnConnect, which
      // runs once the CONNACK arrives in a later mosquitto_loop.
      const int rc =
          tried ? mosquitto_reconnect_async(mosq_)
                : mosquitto_connect_async(mosq_, broker_.host.c_str(),
                                          broker_.port, broker_.keepaliveS);
      tried = true;
      if (rc == MOSQ_ERR_SUCCESS) {
        up = true;
      } else {
        // unsent is called only when a will was built for this attempt and the attempt failed.
        if (session_.will && session_.unsent) session_.unsent();
        Log(Level::kWarning,
            "broker " + broker_.host + ":" + std::to_string(broker_.port) +
                " not reachable (" + mosquitto_strerror(rc) +
                "); retrying in " + std::to_string(delay.count()) + " ms");
      }
    }
    bool again = false;
    {
      std::lock_guard guard(mutex_);
      again = std::exchange(reconnect_, false);
    }
    // exchange has already cleared reconnect_, so a request made while the socket is open but not
    // yet accepted is dropped, not kept for later.
    if (up && again && connected_) {
      Log(Level::kInfo, "ending the connection to the broker, to connect anew");
      SayGoodbye();
      Disconnect();
      up = false;
      if (handlers_.disconnected) handlers_.disconnected();
      changed_.notify_all();
    }
    if (up) {
      // Waits at most kLoopTurnMs for the socket, so a stop or a reconnect request is noticed
      // within about 50 ms.
      const int rc = mosquitto_loop(mosq_, kLoopTurnMs, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        up = false;
        // exchange makes the warning print once: when OnDisconnect already cleared connected_, it
        // has logged the loss.
        if (connected_.exchange(false)) {
          Log(Level::kWarning, std::string("lost the broker (") +
                                   mosquitto_strerror(rc) + "); reconnecting");
        }
        if (handlers_.disconnected) handlers_.disconnected();
        changed_.notify_all();
      } else if (connected_) {
        delay = std::chrono::duration_cast<std::chrono::milliseconds>(
            kReconnectFirst);
      }
    }
    lock.lock();
    if (!up && !stopping_) {
      // Only stop cuts the wait short; other notifications find the predicate false and keep
      // waiting. The delay then runs 1, 2, 4, 8, 16, 30, 30 s.
      changed_.wait_for(lock, delay, [&] { return stopping_; });
      delay = std::min(delay * 2,
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           kReconnectMost));
    }
  }
  lock.unlock();
  // Only an accepted connection gets the goodbye; a socket still connecting is closed, and without
  // a socket there is no loop to turn.
  if (up && connected_) SayGoodbye();
  if (up) {
    Disconnect();
  } else {
    mosquitto_disconnect(mosq_);
  }
  connected_ = false;
}

void MqttLink::Disconnect() {
  mosquitto_disconnect(mosq_);
  // Sends the DISCONNECT; the loop returns an error once the socket is
  // closed.
  for (int turn = 0; turn < 10; ++turn) {
    if (mosquitto_loop(mosq_, 10, 1) != MOSQ_ERR_SUCCESS) break;
  }
  connected_ = false;
}

void MqttLink::SayGoodbye() {
  if (!session_.goodbye) return;
  const std::optional<Message> goodbye = session_.goodbye();
  if (!goodbye) return;
  int mid = -1;
  {
    std::lock_guard lock(mutex_);
    // Cleared before publishing, so an earlier acknowledgement cannot end this wait; OnPublish
    // sets it when the mid matches offlineMid_.
    offlineAcked_ = false;
  }
  if (mosquitto_publish(mosq_, &mid, goodbye->topic.c_str(),
                        static_cast<int>(goodbye->payload.size()),
                        goodbye->payload.data(), goodbye->qos,
                        goodbye->retain) != MOSQ_ERR_SUCCESS) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    offlineMid_ = mid;
  }
  // Bounded: a broker that stopped answering must not hold the exit.
  const auto until = std::chrono::steady_clock::now() + kOfflineWait;
  // Turns the loop until OnPublish records the acknowledgement, the loop fails, or kOfflineWait
  // passes.
  while (goodbye->qos > 0 && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      if (offlineAcked_) return;
    }
    if (mosquitto_loop(mosq_, 10, 1) != MOSQ_ERR_SUCCESS) return;
  }
  // QoS 0 gets no acknowledgement, so one turn is given for it to be written out.
  if (goodbye->qos == 0) mosquitto_loop(mosq_, 10, 1);
}

void MqttLink::Reconnect() {
  {
    std::lock_guard lock(mutex_);
    reconnect_ = true;
  }
  changed_.notify_all();
}

bool MqttLink::SendLocked(const std::string& topic, const std::string& payload,
                          int qos, bool retain, Delivered delivered) {
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(),
                                   static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    Log(Level::kDebug,
        "publish " + topic + " failed: " + mosquitto_strerror(rc));
    return false;
  }
  // delivered is run from OnPublish once mosquitto reports this mid done.
  if (delivered) {
    delivering_[mid] = std::move(delivered);
  } else {
    delivering_.erase(mid);  // an older message's, never acknowledged
  }
  return true;
}

bool MqttLink::PublishNow(const Message& message) {
  std::lock_guard lock(mutex_);
  // Nothing is queued here: false tells the caller the message was not sent.
  if (!connected_) return false;
  return SendLocked(message.topic, message.payload, message.qos, message.retain,
                    message.delivered);
}

void MqttLink::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MqttLink::Publish(const std::string& topic, const std::string& payload,
                       bool retain, Delivered delivered) {
  std::lock_guard lock(mutex_);
  if (!connected_) {
    // Retained messages are dropped while away; queued ones keep only topic and payload, losing
    // their callback, and the oldest goes first beyond kMaxWaiting.
    if (retain) return;
    waiting_.emplace_back(topic, payload);
    if (waiting_.size() > kMaxWaiting) {
      waiting_.pop_front();
      Log(Level::kWarning, "broker away: more than " +
                               std::to_string(kMaxWaiting) +
                               " messages wait; the oldest is dropped");
    }
    return;
  }
  SendLocked(topic, payload, broker_.qos, retain, std::move(delivered));
}

void MqttLink::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  // A refused CONNACK leaves connected_ false, so publishes keep queueing.
  if (rc != 0) {
    Log(Level::kWarning, std::string("broker refused the connection: ") +
                             mosquitto_connack_string(rc));
    return;
  }
  Log(Level::kInfo, "connected to broker " + link->broker_.host + ":" +
                        std::to_string(link->broker_.port));
  for (const std::string& topic : link->session_.subscriptions) {
    int mid = -1;
    // The lock is taken per topic; each mid is kept so OnSubscribe can name the topic it answers.
    std::lock_guard lock(link->mutex_);
    if (mosquitto_subscribe(mosq, &mid, topic.c_str(), link->broker_.qos) ==
        MOSQ_ERR_SUCCESS) {
      link->subscribing_[mid] = topic;
    }
  }
  {
    std::lock_guard lock(link->mutex_);
    // The hello is sent before connected_ is set and before the queue, so it is each connection's
    // first publish; queued messages follow with the broker's QoS, never retained.
    if (const auto& hello = link->session_.hello) {
      link->SendLocked(hello->topic, hello->payload, hello->qos, hello->retain,
                       {});
    }
    link->connected_ = true;
    for (const auto& [topic, payload] : link->waiting_) {
      link->SendLocked(topic, payload, link->broker_.qos, false, {});
    }
    link->waiting_.clear();
  }
  if (link->handlers_.connected) link->handlers_.connected();
}

// Said here: the loop that sees the error next finds the connection
// already marked down.
void MqttLink::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  bool was = false;
  {
    std::lock_guard lock(link->mutex_);
    // Taken under the lock with exchange, so only one of this and the loop's check logs the loss;
    // rc 0, a disconnect asked for, is not logged.
    was = link->connected_.exchange(false);
  }
  if (was && rc != 0) {
    Log(Level::kWarning, std::string("lost the broker (") +
                             mosquitto_strerror(rc) + "); reconnecting");
  }
  link->changed_.notify_all();
}

void MqttLink::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* link = static_cast<MqttLink*>(self);
  if (!link->handlers_.message || m->topic == nullptr) return;
  const std::string payload(static_cast<const char*>(m->payload),
                            static_cast<size_t>(m->payloadlen));
  link->handlers_.message(m->topic, payload, m->retain);
}

void MqttLink::OnPublish(mosquitto*, void* self, int mid) {
  auto* link = static_cast<MqttLink*>(self);
  Delivered delivered;
  {
    std::lock_guard lock(link->mutex_);
    // Ends SayGoodbye's wait when the goodbye itself is acknowledged.
    if (mid == link->offlineMid_) link->offlineAcked_ = true;
    const auto found = link->delivering_.find(mid);
    if (found != link->delivering_.end()) {
      delivered = std::move(found->second);
      link->delivering_.erase(found);
    }
  }
  // Called after the lock is released, so the callback may publish again without deadlocking.
  if (delivered) delivered();
}

void MqttLink::OnSubscribe(mosquitto*, void* self, int mid, int count,
                           const int* granted) {
  auto* link = static_cast<MqttLink*>(self);
  // Only the first granted QoS is checked, as OnConnect subscribes one topic per call; 0x80 is the
  // SUBACK failure code.
  const bool ok =
      count > 0 && granted != nullptr && granted[0] != kSubscriptionRefused;
  std::string topic;
  {
    std::lock_guard lock(link->mutex_);
    const auto found = link->subscribing_.find(mid);
    if (found != link->subscribing_.end()) {
      topic = found->second;
      link->subscribing_.erase(found);
    }
  }
  if (!ok) {
    Log(Level::kError, "the broker refused the subscription to " + topic +
                           ": write requests will not arrive");
  }
  // Called once per subscription answer, whether granted or refused.
  if (link->handlers_.subscribed) link->handlers_.subscribed(ok);
}

}  // namespace gateway

// The gateway's web server: the page, its JSON API and /metrics, on a
// thread per connection. Everything it shows comes from the WebState;
// writes go to the lines' write desks through the gateway.
//
//   GET  /                   the page (static: no data, no token needed)
//   POST /api/session        with the token: a session cookie for the page
//   GET  /api/state          the state as JSON (web/state_json.h)
//   GET  /api/events         the same, as Server-Sent Events on each change
//   POST /api/lines/<line>/<variable>/set
//                            a write request, the body as over MQTT
//   GET  /metrics            Prometheus text format
//
// Every request must name this gateway in Host (web/http_rules.h). With a
// token, every request but the page needs "Authorization: Bearer <token>"
// or the session cookie. Errors are JSON: {"error": "..."}.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "core/write_verdict.h"
#include "plant/plant.h"
#include "web/secret.h"
#include "web/web_state.h"

struct mg_context;
struct mg_connection;

namespace gateway::web {

// Bounds of what a client may send or hold.
inline constexpr size_t kMaxBodyBytes = 4096;
// A head larger than twice this is not even read to its end.
inline constexpr size_t kMaxHeadBytes = 8192;
inline constexpr int kMaxHeaderLines = 50;
// The whole request head, and the wait for the next one on a kept
// connection: a client slower than this is cut off.
inline constexpr auto kHeadDeadline = std::chrono::seconds(5);
// Open pages each hold a connection's thread; the API and /metrics keep
// the rest.
inline constexpr int kMaxEventStreams = 8;
// Accepted connections waiting for a thread; beyond them the kernel's
// backlog holds new ones.
inline constexpr int kConnectionQueue = 32;

class WebServer {
 public:
  struct Hooks {
    // Hands a request to the line's write desk: its verdict at once.
    std::function<WriteVerdict(const std::string& line,
                               const std::string& variable,
                               const std::string& body)>
        write;
    // Brings what is read from the lines on demand (queue depths) up to
    // date before a scrape.
    std::function<void()> refresh;
  };

  WebServer(HttpConfig config, bool writes, WebState& state, Hooks hooks);
  // Why `config` cannot be served by the web server library as built here
  // (IPv6, where it has none); empty when it can. --check asks it too.
  static std::string ListenRefusal(const HttpConfig& config);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving; false with `error` when the address is taken
  // or cannot be bound.
  bool Start(std::string& error);
  void Stop();

  // civetweb's callbacks.
  int Request(mg_connection* conn);
  int Refused(mg_connection* conn, int status, const char* what);
  void Opened() { ++connections_; }
  void Closed() { --connections_; }

 private:
  int Write(mg_connection* conn, const std::string& line,
            const std::string& variable);
  int Events(mg_connection* conn);
  int Session(mg_connection* conn);

  HttpConfig config_;
  bool writes_;
  WebState& state_;
  Hooks hooks_;
  Sessions sessions_;
  mg_context* context_ = nullptr;
  std::atomic<int> streams_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace gateway::web

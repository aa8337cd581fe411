// The gateway's web server: the page, its JSON API and /metrics, on a
// thread pool of its own. Everything it shows comes from the WebState;
// writes go to the lines' write desks through the gateway.
//
//   GET  /                   the page
//   GET  /api/state          the state as JSON (web/state_json.h)
//   GET  /api/events         the same, as Server-Sent Events on each change
//   POST /api/lines/<line>/<variable>/set
//                            a write request, the body as over MQTT
//   GET  /metrics            Prometheus text format
//
// With a token, every request needs "Authorization: Bearer <token>" or
// "?token=<token>". Errors are JSON: {"error": "..."}.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/write_verdict.h"
#include "plant/plant.h"
#include "web/web_state.h"

namespace httplib {
class Server;
}

namespace gateway::web {

// Bounds of what a client may send or hold.
inline constexpr size_t kMaxBodyBytes = 4096;
// Each open event stream holds one of the pool's threads: at most half of
// them, so that the API and /metrics are always answered.
inline constexpr size_t kServerThreads = 8;
inline constexpr int kMaxEventStreams = 4;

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
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving; false with `error` when the address is taken
  // or cannot be bound.
  bool Start(std::string& error);
  void Stop();

 private:
  void Routes();

  HttpConfig config_;
  bool writes_;
  WebState& state_;
  Hooks hooks_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace gateway::web

#include "web/web_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "web/metrics.h"
#include "web/page.h"
#include "web/state_json.h"

namespace gateway::web {
namespace {

using json = nlohmann::json;

// Between two events of a stream at least this; at most kEventsBeat
// without one, so that ages move on.
constexpr auto kEventsGap = std::chrono::milliseconds(500);
constexpr auto kEventsBeat = std::chrono::milliseconds(1000);

void Error(httplib::Response& res, int status, const std::string& what) {
  res.status = status;
  res.set_content(json{{"error", what}}.dump(-1, ' ', false,
                                             json::error_handler_t::replace),
                  "application/json");
}

// As long whatever the guess of a given length, so that the token cannot be
// found a character at a time.
bool SameSecret(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    differ |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return differ == 0;
}

}  // namespace

WebServer::WebServer(HttpConfig config, bool writes, WebState& state,
                     Hooks hooks)
    : config_(std::move(config)),
      writes_(writes),
      state_(state),
      hooks_(std::move(hooks)),
      server_(std::make_unique<httplib::Server>()) {
  Routes();
}

WebServer::~WebServer() { Stop(); }

void WebServer::Routes() {
  httplib::Server& s = *server_;
  s.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  s.set_payload_max_length(kMaxBodyBytes);
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_keep_alive_timeout(5);
  s.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (config_.token.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        std::string given = req.get_param_value("token");
        const std::string bearer = req.get_header_value("Authorization");
        if (bearer.starts_with("Bearer ")) given = bearer.substr(7);
        if (SameSecret(given, config_.token)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_header("WWW-Authenticate", "Bearer");
        Error(res, 401, "a token is needed: Authorization: Bearer <token>");
        return httplib::Server::HandlerResponse::Handled;
      });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* what = res.status == 404   ? "no such resource"
                       : res.status == 413 ? "the body is too large"
                       : res.status == 405 ? "method not allowed"
                                           : "bad request";
    Error(res, res.status, what);
  });
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Error(res, 500, "internal error");
      });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(Page()), "text/html; charset=utf-8");
  });
  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(StateJson(state_.Take()), "application/json");
  });
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    if (streams_.fetch_add(1) >= kMaxEventStreams) {
      streams_.fetch_sub(1);
      Error(res, 503, "too many event streams open");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    auto seen = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          if (*seen > 0) {
            std::this_thread::sleep_for(kEventsGap);
            state_.WaitPast(*seen, kEventsBeat);
          }
          if (stopping_) return false;
          const Snapshot snapshot = state_.Take();
          *seen = snapshot.version;
          const std::string event = "data: " + StateJson(snapshot) + "\n\n";
          return sink.is_writable() && sink.write(event.data(), event.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
  });
  s.Post(R"(/api/lines/([^/]+)/([^/]+)/set)",
         [this](const httplib::Request& req, httplib::Response& res) {
           if (!writes_) {
             Error(res, 403,
                   "writes over HTTP are off ([http] writes = true allows "
                   "them, never under --read-only)");
             return;
           }
           const std::string line = req.matches[1];
           const std::string variable = req.matches[2];
           if (hooks_.write(line, variable, req.body).verdict ==
               Verdict::kUnknown) {
             Error(res, 404,
                   "no variable " + Printable(variable, 64) + " on a line " +
                       Printable(line, 64));
             return;
           }
           res.status = 202;
           res.set_content(R"({"accepted":true})", "application/json");
         });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    if (hooks_.refresh) hooks_.refresh();
    res.set_content(MetricsText(Metrics(state_.Take())),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
}

bool WebServer::Start(std::string& error) {
  if (!server_->bind_to_port(config_.host, config_.port)) {
    error = "web server: cannot listen on " + config_.host + ":" +
            std::to_string(config_.port);
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  Log(Level::kInfo, "web page on http://" +
                        (config_.host.find(':') != std::string::npos
                             ? "[" + config_.host + "]"
                             : config_.host) +
                        ":" + std::to_string(config_.port) + "/" +
                        (writes_ ? ", writes allowed" : ""));
  return true;
}

void WebServer::Stop() {
  stopping_ = true;
  state_.Stop();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace gateway::web

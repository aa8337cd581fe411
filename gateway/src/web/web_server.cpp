/*
 * Serves the page, its JSON API, an event stream and /metrics through civetweb. Start checks file
 * descriptors and the listen address, then starts civetweb with callbacks that reach this object
 * through the context's user data. Request applies head limits, the Host check and framing rules
 * before routing every request. Everything except "/" and /api/session also needs the token or a
 * live session. Session opens cookie sessions, Write hands a bounded JSON body to the write hook,
 * Events streams snapshots until stopping_ is set, and Stop wakes the streams before stopping
 * civetweb.
 */
#include "web/web_server.h"

#include <civetweb.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "json/forms.h"
#include "web/http_rules.h"
#include "web/metrics.h"
#include "web/page.h"
#include "web/state_json.h"

namespace gateway::web {
namespace {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Between two events of a stream at least this; at most kEventsBeat
// without one, so that ages move on.
constexpr auto kEventsGap = std::chrono::milliseconds(500);
constexpr auto kEventsBeat = std::chrono::milliseconds(1000);
// What the API's answers may do in a browser: nothing but be read.
constexpr const char* kApiPolicy = "default-src 'none'; frame-ancestors 'none'";

// Start registers this server as the context's user data, so each static callback recovers it from
// its connection this way.
WebServer& Server(const mg_connection* conn) {
  return *static_cast<WebServer*>(mg_get_user_data(mg_get_context(conn)));
}

// Names compare without case; the first match wins, and a missing header gives an empty string.
std::string Header(const mg_request_info& ri, const char* name) {
  for (int i = 0; i < ri.num_headers; ++i) {
    if (mg_strcasecmp(ri.http_headers[i].name, name) == 0) {
      return ri.http_headers[i].value;
    }
  }
  return {};
}

// Counting catches repeated Host or length headers, which Header alone would hide behind the first
// one.
int Count(const mg_request_info& ri, const char* name) {
  int n = 0;
  for (int i = 0; i < ri.num_headers; ++i) {
    n += mg_strcasecmp(ri.http_headers[i].name, name) == 0;
  }
  return n;
}

// The head's size as sent, near enough: its lines without their breaks.
size_t HeadBytes(const mg_request_info& ri) {
  // A null field, such as an absent query string, counts 0.
  const auto length = [](const char* text) {
    return text ? std::string_view(text).size() : 0;
  };
  size_t bytes = length(ri.request_method) + length(ri.request_uri) +
                 length(ri.query_string) + length(ri.http_version);
  for (int i = 0; i < ri.num_headers; ++i) {
    // Each header adds 2 for its separator, so "Host: a" counts 4 + 1 + 2 = 7.
    bytes +=
        length(ri.http_headers[i].name) + length(ri.http_headers[i].value) + 2;
  }
  return bytes;
}

// Every answer, refusals, the page and the event stream included, forbids
// framing and type guessing and is never cached.
void StartAnswer(mg_connection* conn, int status, const char* type,
                 const char* policy = kApiPolicy) {
  // Reply adds Content-Length and extra headers after these, and mg_response_header_send must
  // follow every add.
  mg_response_header_start(conn, status);
  mg_response_header_add(conn, "Content-Security-Policy", policy, -1);
  mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
  mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
  mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "Content-Type", type, -1);
}

int Reply(mg_connection* conn, int status, const char* type,
          const std::string& body, const Headers& extra = {},
          const char* policy = kApiPolicy) {
  StartAnswer(conn, status, type, policy);
  mg_response_header_add(conn, "Content-Length",
                         std::to_string(body.size()).c_str(), -1);
  for (const auto& [name, value] : extra) {
    mg_response_header_add(conn, name.c_str(), value.c_str(), -1);
  }
  mg_response_header_send(conn);
  const mg_request_info* ri = mg_get_request_info(conn);
  // HEAD gets the same headers, including the full Content-Length, but no body.
  if (!body.empty() &&
      !(ri->request_method && std::string_view(ri->request_method) == "HEAD")) {
    mg_write(conn, body.data(), body.size());
  }
  return status;
}

// Same dump options as StateJson, so invalid UTF-8 in an error is replaced rather than thrown.
std::string JsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

int Error(mg_connection* conn, int status, const std::string& what,
          const Headers& extra = {}) {
  return Reply(conn, status, "application/json",
               JsonText(json{{"error", what}}), extra);
}

// A refused request whose body may still be coming: the connection is
// closed after the answer instead of reading the rest.
int ErrorAndClose(mg_connection* conn, int status, const std::string& what) {
  // Keep-alive is turned off before the answer is sent, so civetweb closes the connection after
  // it.
  mg_disable_connection_keep_alive(conn);
  return Error(conn, status, what);
}

bool HasTokenParameter(const char* query) {
  // Only the name before '=' counts: "token" and "token=x" match, "tokens=x" and "a=token" do not.
  // The empty pairs that "&&" leaves are passed over.
  std::string_view q = query ? query : "";
  while (!q.empty()) {
    const size_t end = std::min(q.find('&'), q.size());
    const std::string_view pair = q.substr(0, end);
    if (pair.substr(0, pair.find('=')) == "token") return true;
    q.remove_prefix(std::min(end + 1, q.size()));
  }
  return false;
}

// The body, at most kMaxBodyBytes whatever its framing; nullopt when it is
// longer or breaks off.
std::optional<std::string> Body(mg_connection* conn) {
  std::string body;
  char buffer[1024];
  while (true) {
    const int n = mg_read(conn, buffer, sizeof buffer);
    // A negative count means the read failed or broke off; 0 is the body's end.
    if (n < 0) return std::nullopt;
    if (n == 0) return body;
    body.append(buffer, static_cast<size_t>(n));
    // The check comes after appending, so the body can grow by at most one buffer past the bound
    // before it is refused.
    if (body.size() > kMaxBodyBytes) return std::nullopt;
  }
}

}  // namespace

WebServer::WebServer(HttpConfig config, bool writes, WebState& state,
                     Hooks hooks)
    : config_(std::move(config)),
      writes_(writes),
      state_(state),
      hooks_(std::move(hooks)) {}

WebServer::~WebServer() { Stop(); }

int WebServer::Request(mg_connection* conn) {
  const mg_request_info& ri = *mg_get_request_info(conn);
  // Beyond this civetweb drops header lines unseen: a framing header
  // among them would be missed.
  if (ri.num_headers > kMaxHeaderLines) {
    return ErrorAndClose(
        conn, 431,
        "more than " + std::to_string(kMaxHeaderLines) + " header lines");
  }
  if (HeadBytes(ri) > kMaxHeadBytes) {
    return ErrorAndClose(conn, 431,
                         "the request head is larger than " +
                             std::to_string(kMaxHeadBytes) + " bytes");
  }
  // Zero Host headers and two Host headers are both refused, so HostAllowed only ever sees a
  // single one.
  if (Count(ri, "Host") != 1) {
    return ErrorAndClose(conn, 400, "a request needs one Host header");
  }
  const std::string host = Header(ri, "Host");
  if (!HostAllowed(host, config_)) {
    return ErrorAndClose(conn, 421,
                         "this gateway does not answer to the host " +
                             Printable(host, 64) + " ([http] hosts)");
  }
  // Content-Length together with Transfer-Encoding, or either header twice, counts 2 and is
  // refused.
  if (Count(ri, "Content-Length") + Count(ri, "Transfer-Encoding") > 1) {
    return ErrorAndClose(conn, 400, "the body's length is given twice");
  }
  // A body nobody reads would be read to its end after the answer, however
  // long: the connection ends instead. Writes read theirs, within bounds.
  if (ri.content_length > 0 || Count(ri, "Transfer-Encoding") > 0) {
    mg_disable_connection_keep_alive(conn);
  }
  // Under load a kept connection would wait idle on a thread that a new
  // one needs: each is closed after its answer.
  if (connections_ > config_.connections / 2) {
    mg_disable_connection_keep_alive(conn);
  }
  // This is checked before routing, so even "/" with a token parameter is refused.
  if (HasTokenParameter(ri.query_string)) {
    return ErrorAndClose(conn, 400,
                         "the token goes in \"Authorization: Bearer <token>\", "
                         "never in the URL (it would be kept in histories "
                         "and logs)");
  }
  const std::string method = ri.request_method;
  const std::string path = ri.local_uri ? ri.local_uri : "";
  const bool read = method == "GET" || method == "HEAD";

  // The page and /api/session answer without a token: the page carries no state, and Session
  // checks the token itself.
  if (path == "/") {
    if (!read) return ErrorAndClose(conn, 405, "method not allowed");
    return Reply(conn, 200, "text/html; charset=utf-8", std::string(Page()), {},
                 PagePolicy().c_str());
  }
  if (path == "/api/session") {
    if (method != "POST") return ErrorAndClose(conn, 405, "method not allowed");
    return Session(conn);
  }
  // A request passes when no token is configured, when its bearer token matches, or when it
  // carries a live session cookie.
  if (!config_.token.empty() &&
      !SameSecret(BearerToken(Header(ri, "Authorization")), config_.token) &&
      !sessions_.Valid(CookieValue(Header(ri, "Cookie"), kSessionCookie))) {
    mg_disable_connection_keep_alive(conn);
    return Error(conn, 401, "a token is needed: Authorization: Bearer <token>",
                 {{"WWW-Authenticate", "Bearer"}});
  }
  if (path == "/api/state" || path == "/api/events" || path == "/metrics") {
    // HEAD is allowed for state and metrics, but not for the event stream.
    if (!read || (path == "/api/events" && method != "GET")) {
      return ErrorAndClose(conn, 405, "method not allowed");
    }
    if (path == "/api/events") return Events(conn);
    if (path == "/api/state") {
      return Reply(conn, 200, "application/json", StateJson(state_.Take()));
    }
    // Only /metrics refreshes queue depths and door counters before taking its snapshot.
    if (hooks_.refresh) hooks_.refresh();
    return Reply(conn, 200, "text/plain; version=0.0.4; charset=utf-8",
                 MetricsText(Metrics(state_.Take())));
  }
  // /api/lines/<line>/<variable>/set, each name one level.
  constexpr std::string_view kLines = "/api/lines/";
  constexpr std::string_view kSet = "/set";
  // Example: "/api/lines/north/flow/set" gives names "north/flow", slash 5, line "north" and
  // variable "flow". "/api/lines//x/set" (slash 0) and "/api/lines/a/b/c/set" (a second slash)
  // fall through to 404.
  if (path.starts_with(kLines) && path.ends_with(kSet) &&
      path.size() > kLines.size() + kSet.size()) {
    const std::string names =
        path.substr(kLines.size(), path.size() - kLines.size() - kSet.size());
    const size_t slash = names.find('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < names.size() &&
        names.find('/', slash + 1) == std::string::npos) {
      // The method is checked only once the path is known to be a write, so a GET there gets 405
      // rather than 404.
      if (method != "POST") {
        return ErrorAndClose(conn, 405, "method not allowed");
      }
      return Write(conn, names.substr(0, slash), names.substr(slash + 1));
    }
  }
  return ErrorAndClose(conn, 404, "no such resource");
}

int WebServer::Session(mg_connection* conn) {
  const mg_request_info& ri = *mg_get_request_info(conn);
  const std::string origin = Header(ri, "Origin");
  // A request without Origin passes; one that carries it must match its own Host.
  if (!origin.empty() && !SameOrigin(origin, Header(ri, "Host"))) {
    return ErrorAndClose(conn, 403, "a session is opened by the page only");
  }
  // With no token configured there is nothing to guard: an empty object and no cookie.
  if (config_.token.empty()) return Reply(conn, 200, "application/json", "{}");
  if (!SameSecret(BearerToken(Header(ri, "Authorization")), config_.token)) {
    mg_disable_connection_keep_alive(conn);
    return Error(conn, 401, "a token is needed: Authorization: Bearer <token>",
                 {{"WWW-Authenticate", "Bearer"}});
  }
  const auto id = sessions_.Open();
  if (!id) return ErrorAndClose(conn, 500, "no random bytes for a session");
  // Max-Age is 12 hours * 3600 = 43200 s, the same life the server side gives the session.
  // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps it off other sites'
  // requests.
  return Reply(
      conn, 200, "application/json", "{}",
      {{"Set-Cookie", std::string(kSessionCookie) + "=" + *id +
                          "; Path=/; HttpOnly; SameSite=Strict; "
                          "Max-Age=" +
                          std::to_string(kSessionLife.count() * 3600)}});
}

int WebServer::Write(mg_connection* conn, const std::string& line,
                     const std::string& variable) {
  const mg_request_info& ri = *mg_get_request_info(conn);
  // Checked first, so a write that is off is refused before any of its body is read.
  if (!writes_) {
    return ErrorAndClose(conn, 403,
                         "writes over HTTP are off ([http] writes = true "
                         "allows them, never under --read-only)");
  }
  // Another site's page in the operator's browser sends its own Origin;
  // with application/json it could not even ask without a preflight.
  const std::string origin = Header(ri, "Origin");
  if (!origin.empty() && !SameOrigin(origin, Header(ri, "Host"))) {
    return ErrorAndClose(conn, 403,
                         "a write from another origin (" +
                             Printable(origin, 64) + ") is refused");
  }
  if (!IsJson(Header(ri, "Content-Type"))) {
    return ErrorAndClose(conn, 415,
                         "a write needs Content-Type: application/json");
  }
  // A declared length over the bound is refused unread; a body without a declared length is
  // bounded by Body as it is read.
  if (ri.content_length > static_cast<long long>(kMaxBodyBytes)) {
    return ErrorAndClose(conn, 413, "the body is too large");
  }
  const auto body = Body(conn);
  if (!body) return ErrorAndClose(conn, 413, "the body is too large");
  const WriteVerdict verdict = hooks_.write(line, variable, *body);
  const int status = VerdictStatus(verdict.verdict);
  json answer{{"verdict", VerdictName(verdict.verdict)}};
  // The status comes from the verdict either way; a taken write adds the core's result only when
  // one is already there.
  if (verdict.taken()) {
    answer["accepted"] = true;
    if (verdict.answer) {
      answer["result"] = ResultJson<json>(*verdict.answer);
    }
    return Reply(conn, status, "application/json", JsonText(answer));
  }
  // The core answers every refusal with its cause and why, unknown
  // variables included.
  answer["cause"] = verdict.answer ? melbax::CauseName(verdict.answer->cause)
                                   : VerdictName(verdict.verdict);
  answer["error"] = verdict.answer && !verdict.answer->error.empty()
                        ? verdict.answer->error
                        : std::string(VerdictName(verdict.verdict));
  Headers extra;
  // Only a busy verdict tells the client to retry, after 1 second.
  if (verdict.verdict == Verdict::kBusy) extra.emplace_back("Retry-After", "1");
  return Reply(conn, status, "application/json", JsonText(answer), extra);
}

int WebServer::Events(mg_connection* conn) {
  // fetch_add returns the earlier count, so the stream that would exceed kMaxEventStreams sees the
  // cap and undoes its increment. Every later path out decrements exactly once.
  if (streams_.fetch_add(1) >= kMaxEventStreams) {
    streams_.fetch_sub(1);
    return ErrorAndClose(conn, 503, "too many event streams open");
  }
  // The stream ends with the connection: no length, no keeping it.
  mg_disable_connection_keep_alive(conn);
  StartAnswer(conn, 200, "text/event-stream");
  mg_response_header_send(conn);
  uint64_t seen = 0;
  while (!stopping_) {
    // The first snapshot goes out at once. Later ones come at least 500 ms apart, and an idle
    // stream still sends one about every 1.5 s: the sleep plus WaitPast's wait of at most
    // kEventsBeat.
    if (seen > 0) {
      std::this_thread::sleep_for(kEventsGap);
      state_.WaitPast(seen, kEventsBeat);
    }
    // Checked again after waking, since Stop wakes WaitPast.
    if (stopping_) break;
    const Snapshot snapshot = state_.Take();
    seen = snapshot.version;
    const std::string event = "data: " + StateJson(snapshot) + "\n\n";
    // A write of 0 bytes or fewer means the client is gone; the loop ends and the thread returns
    // to civetweb.
    if (mg_write(conn, event.data(), event.size()) <= 0) break;
  }
  streams_.fetch_sub(1);
  return 200;
}

// civetweb's own refusals of a head it could not take: JSON as ours.
int WebServer::Refused(mg_connection* conn, int status, const char* what) {
  // A null message becomes "bad request" below.
  const std::string text = what ? what : "";
  // Its buffer is twice our bound: a head that fills it is too large, but
  // civetweb says so in the words it uses for one broken off or garbled.
  Error(conn, status,
        text == "Malformed message"
            ? "the request head is malformed, larger than " +
                  std::to_string(kMaxHeadBytes) + " bytes or slower than " +
                  std::to_string(kHeadDeadline.count()) + " s"
        : text.empty() ? "bad request"
                       : text);
  return 0;
}

namespace {

// Each connection a descriptor, the queue's too, and the lines', the
// broker's and the log's besides: a cap the process cannot hold is
// refused at the start, not found out under load.
bool EnoughDescriptors(int connections, std::string& error) {
  // Connections, plus two per queued slot, plus 64 for the lines, the broker, the log and the
  // rest.
  const rlim_t needed =
      static_cast<rlim_t>(connections + 2 * kConnectionQueue + 64);
  rlimit limit{};
  // If the limit cannot be read, the start goes on unchecked.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  if (limit.rlim_cur >= needed) return true;
  // The soft limit is raised no higher than the hard limit; if that still falls short, the error
  // reports the old soft limit.
  const rlimit raised{std::min(needed, limit.rlim_max), limit.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur >= needed) {
    return true;
  }
  error = "web server: [http] connections = " + std::to_string(connections) +
          " needs " + std::to_string(needed) + " open files, the limit is " +
          std::to_string(limit.rlim_cur) +
          " (LimitNOFILE= in the unit, ulimit -n)";
  return false;
}

}  // namespace

std::string WebServer::ListenRefusal(const HttpConfig& config) {
  // Debian's library is built without it: say so rather than "cannot bind".
  constexpr unsigned kIpv6 = 8;
  // Any ':' marks an IPv6 host, as in Start's bracketing of it.
  if (config.host.find(':') != std::string::npos &&
      mg_check_feature(kIpv6) == 0) {
    return "web server: cannot listen on [" + config.host +
           "]:" + std::to_string(config.port) +
           " (the web server library here has no IPv6; listen on "
           "127.0.0.1)";
  }
  return {};
}

bool WebServer::Start(std::string& error) {
  if (!EnoughDescriptors(config_.connections, error)) return false;
  const std::string host = config_.host == "localhost" ? "127.0.0.1"
                           : config_.host.find(':') != std::string::npos
                               ? "[" + config_.host + "]"
                               : config_.host;
  const std::string address = host + ":" + std::to_string(config_.port);
  const std::string threads = std::to_string(config_.connections);
  const std::string queue = std::to_string(kConnectionQueue);
  // With civetweb's buffer at twice the bound, heads a little past kMaxHeadBytes still arrive
  // whole and get Request's own 431.
  const std::string head = std::to_string(2 * kMaxHeadBytes);
  // One deadline covers both reading a head and a kept connection's idle wait.
  const std::string deadline = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(kHeadDeadline)
          .count());
  // Name/value pairs ending in nullptr; the c_str pointers stay valid through mg_start2, since the
  // strings live until Start returns.
  const char* options[] = {"listening_ports",
                           address.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "connection_queue",
                           queue.c_str(),
                           "listen_backlog",
                           queue.c_str(),
                           "max_request_size",
                           head.c_str(),
                           "request_timeout_ms",
                           deadline.c_str(),
                           "keep_alive_timeout_ms",
                           deadline.c_str(),
                           "enable_keep_alive",
                           "yes",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = [](mg_connection* c) {
    return Server(c).Request(c);
  };
  callbacks.http_error = [](mg_connection* c, int status, const char* what) {
    return Server(c).Refused(c, status, what);
  };
  // Opened and Closed keep connections_, which Request compares with half the threads.
  callbacks.init_connection = [](const mg_connection* c, void**) {
    Server(c).Opened();
    return 0;
  };
  callbacks.connection_close = [](const mg_connection* c) {
    Server(c).Closed();
  };
  // Returning 1 keeps civetweb from logging the message itself; the gateway logs it at debug level
  // instead.
  callbacks.log_message = [](const mg_connection*, const char* message) {
    Log(Level::kDebug, std::string("web server: ") + message);
    return 1;
  };
  // Checked before mg_init_library, so this refusal needs no cleanup.
  error = ListenRefusal(config_);
  if (!error.empty()) return false;
  // Paired with mg_exit_library, either on the failure below or in Stop.
  mg_init_library(0);
  char text[256] = "";
  unsigned code = 0;
  mg_error_data failure{&code, text, sizeof text};
  mg_init_data init{&callbacks, this, options};
  context_ = mg_start2(&init, &failure);
  if (context_ == nullptr) {
    error = "web server: cannot listen on " + address +
            (text[0] != '\0' ? std::string(" (") + text + ")" : "");
    mg_exit_library();
    return false;
  }
  Log(Level::kInfo, "web page on http://" + address + "/" +
                        (writes_ ? ", writes allowed" : ""));
  return true;
}

void WebServer::Stop() {
  // stopping_ is set and the state woken first, so event streams leave their wait and their loop
  // while mg_stop waits for civetweb's threads.
  stopping_ = true;
  state_.Stop();
  if (context_ != nullptr) {
    mg_stop(context_);
    // context_ is cleared so that the destructor's Stop after an explicit Stop does nothing more.
    context_ = nullptr;
    mg_exit_library();
  }
}

}  // namespace gateway::web

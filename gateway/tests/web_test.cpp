// The gateway's web server with real parts: mosquitto on 127.0.0.1, the
// simulator on a pseudo-terminal, the gateway as a process, an HTTP client
// on 127.0.0.1. What the page reads (the API), what it may write, what a
// scraper gets, and what a client may not send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "process.h"
#include "r2600sim/simulator.h"
#include "web/http_rules.h"
#include "web/metrics_text.h"
#include "web/secret.h"
#include "web/web_server.h"

namespace gateway::test {
namespace {

using json = nlohmann::json;

// "name{labels}" -> value, read strictly: every line a comment or a sample
// whose value parses; anything else fails the test.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  const std::regex sample(
      R"re(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) ([-+0-9.eEInfNa]+))re");
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    samples[m[1]] = std::stod(m[3]);
  }
  return samples;
}

// An answer read off a socket of its own: status 0 when none came.
struct Raw {
  int status = 0;
  std::string head;
  std::string body;

  // A header's value (the first), its name in any case; empty if absent.
  std::string Header(const std::string& name) const {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (!std::equal(name.begin(), name.end(), line.begin(),
                      [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      })) {
        continue;
      }
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      return value;
    }
    return {};
  }
};

// False once the peer no longer takes bytes.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the server closes (or resets) the connection.
Raw ReadAnswer(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  Raw raw;
  const size_t end = text.find("\r\n\r\n");
  raw.head = text.substr(0, end);
  if (end != std::string::npos) raw.body = text.substr(end + 4);
  if (text.starts_with("HTTP/1.") && text.size() > 12) {
    raw.status = std::atoi(text.c_str() + 9);
  }
  return raw;
}

// The request's bytes as given, whatever the server makes of them.
Raw Exchange(int port, const std::string& request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  Raw raw = ReadAnswer(fd);
  close(fd);
  return raw;
}

// The process whose command line holds `text`, or -1.
pid_t ProcessWith(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos &&
        cmdline.find("melbax-gateway") != std::string::npos) {
      return std::stoi(name);
    }
  }
  return -1;
}

size_t OpenFiles(pid_t pid) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

class WebTest : public HallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartParts({false, false, "kaviros/#"}));
    httpPort_ = FreePort();
  }

  std::string Plant(const std::string& http,
                    const std::string& line = "") const {
    return "[gateway]\nname = \"hall\"\n[broker]\nhost = \"127.0.0.1\"\n"
           "port = " +
           std::to_string(port_) +
           "\n[http]\nlisten = \"127.0.0.1:" + std::to_string(httpPort_) +
           "\"\n" + http + "[[line]]\nname = \"line1\"\nport = \"" +
           dir_.path() + "/line1\"\ntimeout_ms = 200\nslow_poll_ms = 1000\n" +
           line +
           "[[line.variable]]\nname = \"temperature\"\naddress = \"01F0\"\n"
           "scale = 0.1\nunit = \"degC\"\ninterval_ms = 100\n"
           "[[line.variable]]\nname = \"target\"\naddress = \"0100\"\n"
           "scale = 0.1\nwritable = true\nmin = 0\nmax = 300\n"
           "interval_ms = 300\n"
           "[[line.variable]]\nname = \"other\"\naddress = \"02F0\"\n"
           "scale = 0.1\ninterval_ms = 100\n";
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(httpPort_); }

  // Waits for a write of `value` from the page's own origin to be done:
  // writes are done in turn, so one asked before it was done first.
  void WriteAndWait(const std::string& value) {
    const size_t from = client_->Count();
    const auto res = Http().Post(
        "/api/lines/line1/target/set", {{"Origin", "http://" + Host()}},
        R"({"value": )" + value + R"(, "id": "barrier"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    ASSERT_TRUE(
        client_->WaitForMessage("kaviros/hall/line1/target/set/result", from));
  }

  // Starts the gateway and waits until its web server listens.
  void StartGateway(const std::string& http,
                    std::vector<std::string> extra = {},
                    const std::string& line = "") {
    StartGatewayOn(Plant(http, line), std::move(extra));
    ASSERT_TRUE(WaitForLog("web page on http://127.0.0.1:" +
                           std::to_string(httpPort_)));
  }

  httplib::Client Http() const {
    httplib::Client http("127.0.0.1", httpPort_);
    http.set_read_timeout(std::chrono::seconds(10));
    return http;
  }

  // Polls the API (as the page would be told by events) until `condition`
  // holds for the state; the hang guard bounds it.
  std::optional<json> WaitState(const std::function<bool(const json&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
      auto res = Http().Get("/api/state");
      if (res && res->status == 200) {
        const json state = json::parse(res->body);
        if (ok(state)) return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the state never came to what was awaited";
    return std::nullopt;
  }

  // As many pages as may be open, each reading its event stream until
  // `stop`; `open` counts those the server took.
  std::vector<std::thread> OpenEventStreams(std::atomic<bool>& stop,
                                            std::atomic<int>& open) {
    std::vector<std::thread> streams;
    for (int i = 0; i < web::kMaxEventStreams; ++i) {
      streams.emplace_back([this, &stop, &open] {
        httplib::Client client("127.0.0.1", httpPort_);
        client.set_read_timeout(std::chrono::seconds(10));
        bool counted = false;
        client.Get("/api/events", [&](const char*, size_t) {
          if (!counted) ++open;
          counted = true;
          return !stop;
        });
      });
    }
    return streams;
  }

  static const json* Variable(const json& state, const std::string& name) {
    for (const json& v : state["lines"][0]["variables"]) {
      if (v["name"] == name) return &v;
    }
    return nullptr;
  }

  int httpPort_ = 0;
};

TEST_F(WebTest, StateShowsBrokerValuesQualitiesAndStations) {
  StartGateway("");
  const auto state = WaitState([](const json& s) {
    const json* t = Variable(s, "temperature");
    return s["broker"]["connected"] == true && t && t->at("quality") == "good";
  });
  ASSERT_TRUE(state);
  const json& s = *state;
  EXPECT_EQ(s["gateway"]["name"], "hall");
  EXPECT_EQ(s["gateway"]["profile"], "json");
  EXPECT_EQ(s["gateway"]["httpWrites"], false);
  EXPECT_EQ(s["broker"]["address"], "127.0.0.1:" + std::to_string(port_));
  const json& t = *Variable(s, "temperature");
  EXPECT_DOUBLE_EQ(t["value"].get<double>(), 20.5);
  EXPECT_EQ(t["unit"], "degC");
  EXPECT_TRUE(t["goodAt"].is_string());
  EXPECT_GE(t["ageS"].get<double>(), 0);
  EXPECT_FALSE(t["trend"].empty());
  EXPECT_EQ(s["lines"][0]["stations"][0]["station"], "01");
  EXPECT_EQ(s["lines"][0]["stations"][0]["state"], "ok");
  // Page and API come from the gateway alone.
  auto page = Http().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/api/events"), std::string::npos);
  EXPECT_EQ(page->body.find("http://"), page->body.find("http://www.w3.org"));
  EXPECT_EQ(page->body.find("https://"), std::string::npos);
}

// An address already taken ends the start with a clear error, exit 1.
TEST_F(WebTest, AddressTakenStopsTheStart) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(httpPort_));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(listen(taken, 1), 0);
  const std::string plant = dir_.Write("plant.toml", Plant(""));
  gateway_ = std::make_unique<Process>(
      GATEWAY_PROGRAM,
      std::vector<std::string>{plant, "--driver", KAVIROS_DRIVER}, Log());
  EXPECT_EQ(gateway_->Wait(), 1);
  EXPECT_NE(ReadAll(Log()).find("web server: cannot listen on 127.0.0.1:" +
                                std::to_string(httpPort_)),
            std::string::npos);
  close(taken);
}

TEST_F(WebTest, SilentStationFailsOnThePage) {
  StartGateway("");
  ASSERT_TRUE(WaitState([](const json& s) {
    return s["lines"][0]["stations"][1]["state"] == "ok";
  }));
  sim1_->SetReplyHook(
      [](std::span<const uint8_t>, const r2600sim::Outcome& outcome) {
        r2600sim::Injected injected;  // silence, but for station 01
        if (outcome.station == 0x01) injected.bytes = outcome.reply;
        return injected;
      });
  const auto state = WaitState([](const json& s) {
    const json* other = Variable(s, "other");
    return s["lines"][0]["stations"][1]["state"] == "failed" && other &&
           other->at("quality") == "failed";
  });
  ASSERT_TRUE(state);
  EXPECT_EQ((*Variable(*state, "other"))["cause"], "not-answered");
  EXPECT_EQ((*state)["lines"][0]["stations"][0]["state"], "ok");
}

struct WriteCase {
  const char* name;
  std::string http;  // keys of [http]
  std::vector<std::string> flags;
  std::string variable;
  std::string body;
  int status;           // of the POST
  std::string verdict;  // in its JSON
  std::string cause;    // of the result; empty: none comes
  uint32_t held;        // what the controller holds after
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WebWriteTest : public WebTest,
                     public ::testing::WithParamInterface<WriteCase> {};

// A page's write goes through the line's write desk, with the checks and
// the result an MQTT request gets, and its status says what became of it:
// 202 only when it waits on the line. Where the plant or --read-only
// forbids it, nothing is written.
TEST_P(WebWriteTest, ThroughTheWriteDeskOrRefused) {
  const WriteCase& c = GetParam();
  StartGateway(c.http, c.flags);
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* t = Variable(s, "target");
    return t && t->at("quality") == "good";
  }));
  const size_t from = client_->Count();
  auto res = Http().Post("/api/lines/line1/" + c.variable + "/set", c.body,
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, c.status) << res->body;
  json answer = json::parse(res->body, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << res->body;
  if (res->status >= 400) {
    EXPECT_TRUE(answer["error"].is_string()) << res->body;
  }
  if (!c.verdict.empty()) {
    EXPECT_EQ(answer["verdict"], c.verdict) << res->body;
  }
  if (!c.cause.empty()) {
    const auto mqtt = client_->WaitForMessage(
        "kaviros/hall/line1/" + c.variable + "/set/result", from);
    ASSERT_TRUE(mqtt);
    EXPECT_EQ(json::parse(mqtt->payload)["cause"], c.cause);
    const auto state =
        WaitState([](const json& s) { return !s["results"].empty(); });
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["results"][0]["result"], json::parse(mqtt->payload));
    EXPECT_EQ((*state)["results"][0]["variable"], c.variable);
    if (res->status >= 400) {
      EXPECT_EQ(answer["cause"], c.cause);
    }
  } else {
    // A refused write leaves nothing behind: no result, no telegram.
    const auto state = Http().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(json::parse(state->body)["results"].empty());
  }
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Web, WebWriteTest,
    ::testing::Values(
        WriteCase{"Allowed",
                  "writes = true\n",
                  {},
                  "target",
                  R"({"value": 42.5, "id": "w1"})",
                  202,
                  "queued",
                  "ok",
                  425},
        WriteCase{"AllowedPlainNumber",
                  "writes = true\n",
                  {},
                  "target",
                  "12",
                  202,
                  "queued",
                  "ok",
                  120},
        WriteCase{"OutOfRange",
                  "writes = true\n",
                  {},
                  "target",
                  R"({"value": 999, "id": "w2"})",
                  422,
                  "out-of-range",
                  "refused",
                  750},
        WriteCase{"NotJson",
                  "writes = true\n",
                  {},
                  "target",
                  "{nonsense",
                  400,
                  "unreadable",
                  "refused",
                  750},
        WriteCase{"Empty",
                  "writes = true\n",
                  {},
                  "target",
                  "",
                  400,
                  "unreadable",
                  "refused",
                  750},
        WriteCase{"NotWritable",
                  "writes = true\n",
                  {},
                  "temperature",
                  "1",
                  403,
                  "not-writable",
                  "refused",
                  750},
        WriteCase{"UnknownVariable",
                  "writes = true\n",
                  {},
                  "nothing",
                  "1",
                  404,
                  "unknown",
                  "",
                  750},
        WriteCase{"WritesOff", "", {}, "target", "12", 403, "", "", 750},
        WriteCase{"WritesFalse",
                  "writes = false\n",
                  {},
                  "target",
                  "12",
                  403,
                  "",
                  "",
                  750},
        WriteCase{"ReadOnly",
                  "writes = true\n",
                  {"--read-only"},
                  "target",
                  "12",
                  403,
                  "",
                  "",
                  750}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadRequest {
  const char* name;
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int status;
};

void PrintTo(const BadRequest& c, std::ostream* out) { *out << c.name; }

class WebRequestTest : public WebTest,
                       public ::testing::WithParamInterface<BadRequest> {};

constexpr const char* kTokenText = "s3cret-0123456789abcdef";

// What a client sends wrong or without the token gets a JSON error, and
// the gateway goes on serving.
TEST_P(WebRequestTest, AnsweredWithAJsonError) {
  const BadRequest& c = GetParam();
  const std::string token = dir_.Write("token", std::string(kTokenText) + "\n");
  StartGateway("writes = true\ntoken_file = \"" + token + "\"\n");
  httplib::Client http = Http();
  const auto res = c.method == "GET" ? http.Get(c.path, c.headers)
                                     : http.Post(c.path, c.headers, c.body,
                                                 "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, c.status) << res->body;
  if (c.status >= 400) {
    json error = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(error.is_object() && error["error"].is_string()) << res->body;
  }
  const auto after = Http().Get(
      "/api/state", {{"Authorization", std::string("Bearer ") + kTokenText}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

const httplib::Headers kToken{
    {"Authorization", std::string("Bearer ") + kTokenText}};

INSTANTIATE_TEST_SUITE_P(
    Web, WebRequestTest,
    ::testing::Values(
        BadRequest{"NoToken", "GET", "/api/state", {}, "", 401},
        BadRequest{"WrongTokenSameLength",
                   "GET",
                   "/api/state",
                   {{"Authorization", "Bearer s3cret-0123456789abcdeF"}},
                   "",
                   401},
        BadRequest{"WrongTokenShorter",
                   "GET",
                   "/metrics",
                   {{"Authorization", "Bearer s3cret"}},
                   "",
                   401},
        BadRequest{"TokenWithoutScheme",
                   "GET",
                   "/metrics",
                   {{"Authorization", kTokenText}},
                   "",
                   401},
        BadRequest{"LowerCaseBearer",
                   "GET",
                   "/metrics",
                   {{"Authorization", std::string("bearer ") + kTokenText}},
                   "",
                   200},
        // A token in a URL stays in histories and proxy logs: refused even
        // when right, so that nobody comes to rely on it.
        BadRequest{"TokenInQuery",
                   "GET",
                   std::string("/metrics?token=") + kTokenText,
                   {},
                   "",
                   400},
        BadRequest{"WrongTokenInQuery", "GET", "/?token=nope", {}, "", 400},
        BadRequest{"PageWithoutToken", "GET", "/", {}, "", 200},
        BadRequest{"UnknownPath", "GET", "/api/nothing", kToken, "", 404},
        BadRequest{"BodyTooLarge", "POST", "/api/lines/line1/target/set",
                   kToken, std::string(5000, '1'), 413},
        BadRequest{"PostToState", "POST", "/api/state", kToken, "{}", 405},
        BadRequest{"LongName", "POST",
                   "/api/lines/line1/" + std::string(3000, 'v') + "/set",
                   kToken, "1", 404},
        BadRequest{"NotUtf8Name", "POST", "/api/lines/line1/%ff%fe/set", kToken,
                   "1", 404},
        BadRequest{"WriteAccepted", "POST", "/api/lines/line1/target/set",
                   kToken, "12", 202}),
    [](const auto& info) { return std::string(info.param.name); });

// Open pages hold a thread each: beyond the bound they are turned away,
// and the API and /metrics are answered all the while.
TEST_F(WebTest, EventStreamsAreBoundedAndTheApiStillAnswers) {
  StartGateway("");
  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::vector<std::thread> streams = OpenEventStreams(stop, open);
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (open < web::kMaxEventStreams &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open, web::kMaxEventStreams);
  const auto extra = Http().Get("/api/events");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 503);
  EXPECT_TRUE(json::parse(extra->body)["error"].is_string());
  for (const char* path : {"/api/state", "/metrics", "/"}) {
    const auto res = Http().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  stop = true;
  for (std::thread& t : streams) t.join();
}

// What another site's page in the operator's browser, a rebound DNS name or
// a careless client can send: each is refused with its status, and the
// controller is never written. A write from the page's own origin after it
// is the barrier: writes are done in turn, so it is the only one done.
struct Hostile {
  const char* name;
  // The request; {host} is the gateway's address, {body} the body.
  std::string head;
  std::string body;
  int status;
};

void PrintTo(const Hostile& c, std::ostream* out) { *out << c.name; }

class WebHostileTest : public WebTest,
                       public ::testing::WithParamInterface<Hostile> {};

std::string Chunked(size_t bytes) {
  std::string body;
  const std::string chunk(64 * 1024, ' ');
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    body += size + chunk + "\r\n";
  }
  return "{\"value\": 14.4" + std::string("\r\n") + body + "0\r\n\r\n";
}

std::string ManyHeaders(int lines) {
  std::string head;
  for (int i = 0; i < lines; ++i) head += "X-H" + std::to_string(i) + ": 1\r\n";
  return head;
}

TEST_P(WebHostileTest, RefusedAndNothingWritten) {
  const Hostile& c = GetParam();
  StartGateway("writes = true\n");
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* t = Variable(s, "target");
    return t && t->at("quality") == "good";
  }));
  std::string request = c.head;
  for (size_t at; (at = request.find("{host}")) != std::string::npos;) {
    request.replace(at, 6, Host());
  }
  const size_t body = request.find("{body}");
  if (body != std::string::npos) {
    request.replace(body, 6, std::to_string(c.body.size()));
  }
  const Raw answer = Exchange(httpPort_, request + c.body);
  EXPECT_EQ(answer.status, c.status) << answer.head << "\n" << answer.body;
  if (answer.status >= 400) {
    json error = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(error.is_object() && error["error"].is_string()) << answer.body;
  }
  WriteAndWait("12");
  EXPECT_EQ(sim1_->controller().Counters().writes, 1u);
  EXPECT_EQ(sim1_->controller().Value(0x01, 0x00), 120u);
  EXPECT_TRUE(gateway_->Running());
}

const std::string kSet = "POST /api/lines/line1/target/set HTTP/1.1\r\n";
const std::string kJson = "Content-Type: application/json\r\n";
const std::string kLength =
    "Content-Length: {body}\r\nConnection: close\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Web, WebHostileTest,
    ::testing::Values(
        // fetch(url, {method: "POST", body: ...}) from another site, as JSON
        // (the browser's preflight is never approved; sent anyway, refused).
        Hostile{"CrossOriginJson",
                kSet + "Host: {host}\r\nOrigin: http://evil.example\r\n" +
                    kJson + kLength,
                R"({"value": 14.4})", 403},
        // fetch(url, {method: "POST", mode: "no-cors", body: "144.4"}).
        Hostile{"NoCorsFetch",
                kSet +
                    "Host: {host}\r\nOrigin: http://evil.example\r\n"
                    "Content-Type: text/plain;charset=UTF-8\r\n" +
                    kLength,
                "144.4", 403},
        // <form enctype="text/plain"> whose field name carries the JSON.
        Hostile{"TextPlainForm",
                kSet +
                    "Host: {host}\r\nOrigin: http://evil.example\r\n"
                    "Content-Type: text/plain\r\n" +
                    kLength,
                "{\"value\":144.4,\"x\":\"=\"}\r\n", 403},
        Hostile{"UrlEncodedForm",
                kSet +
                    "Host: {host}\r\nOrigin: http://evil.example\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n" +
                    kLength,
                "value=144.4", 403},
        Hostile{"NullOrigin",
                kSet + "Host: {host}\r\nOrigin: null\r\n" + kJson + kLength,
                R"({"value": 14.4})", 403},
        Hostile{"OtherPortOrigin",
                kSet + "Host: {host}\r\nOrigin: http://127.0.0.1:1\r\n" +
                    kJson + kLength,
                R"({"value": 14.4})", 403},
        // curl without an Origin: the body type alone refuses it.
        Hostile{"TextPlainWithoutOrigin",
                kSet + "Host: {host}\r\nContent-Type: text/plain\r\n" + kLength,
                "144.4", 415},
        Hostile{"NoContentType", kSet + "Host: {host}\r\n" + kLength, "144.4",
                415},
        // DNS rebinding: another name that resolves to loopback.
        Hostile{"ForgedHost",
                kSet + "Host: attacker.example:8080\r\n" + kJson + kLength,
                R"({"value": 14.4})", 421},
        Hostile{"ForgedHostState",
                "GET /api/state HTTP/1.1\r\nHost: attacker.example\r\n"
                "Connection: close\r\n\r\n",
                "", 421},
        Hostile{"ForgedHostPage",
                "GET / HTTP/1.1\r\nHost: attacker.example\r\n"
                "Connection: close\r\n\r\n",
                "", 421},
        Hostile{"TwoHosts",
                kSet + "Host: {host}\r\nHost: attacker.example\r\n" + kJson +
                    kLength,
                R"({"value": 14.4})", 400},
        Hostile{
            "NoHost",
            "POST /api/lines/line1/target/set HTTP/1.0\r\n" + kJson + kLength,
            R"({"value": 14.4})", 400},
        // The body limit holds whatever the framing.
        Hostile{"ChunkedHugeBody",
                kSet + "Host: {host}\r\n" + kJson +
                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                Chunked(8 * 1024 * 1024), 413},
        Hostile{
            "HugeLength",
            kSet + "Host: {host}\r\n" + kJson +
                "Content-Length: 1000000000000\r\nConnection: close\r\n\r\n",
            R"({"value": 14.4})", 413},
        Hostile{"LengthAndChunked",
                kSet + "Host: {host}\r\n" + kJson +
                    "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n",
                "4\r\n14.4\r\n0\r\n\r\n", 400},
        Hostile{"ManyHeaderLines",
                kSet + "Host: {host}\r\n" + kJson + ManyHeaders(300) + kLength,
                R"({"value": 14.4})", 431},
        Hostile{"LargeHeader",
                kSet + "Host: {host}\r\n" + kJson +
                    "X-Big: " + std::string(12000, 'b') + "\r\n" + kLength,
                R"({"value": 14.4})", 431},
        // Beyond what is read at all: refused before it is parsed.
        Hostile{
            "HugeHead",
            kSet + "Host: {host}\r\n" + kJson + ManyHeaders(300000) + kLength,
            R"({"value": 14.4})", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// A full write queue is answered 503 with Retry-After, the verdict and its
// cause, and the refused write is never done.
TEST_F(WebTest, FullQueueAnsweredBusy) {
  StartGateway("writes = true\n", {}, "write_queue = 1\n");
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* t = Variable(s, "target");
    return t && t->at("quality") == "good";
  }));
  // Station 01 falls silent: each write takes all its attempts.
  sim1_->SetReplyHook([](std::span<const uint8_t>, const r2600sim::Outcome&) {
    return r2600sim::Injected{};
  });
  std::vector<int> statuses;
  Raw busy;
  for (int i = 0; i < 4; ++i) {
    const Raw answer = Exchange(
        httpPort_, kSet + "Host: " + Host() + "\r\n" + kJson +
                       "Content-Length: 25\r\nConnection: close\r\n\r\n"
                       "{\"value\": 1" +
                       std::to_string(i) + ", \"id\": \"q" + std::to_string(i) +
                       "\"}");
    statuses.push_back(answer.status);
    if (answer.status == 503) busy = answer;
  }
  EXPECT_EQ(statuses.front(), 202);
  ASSERT_EQ(busy.status, 503) << ::testing::PrintToString(statuses);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  json answer = json::parse(busy.body, nullptr, false);
  EXPECT_EQ(answer["verdict"], "busy") << busy.body;
  EXPECT_TRUE(answer["error"].is_string()) << busy.body;
  EXPECT_TRUE(gateway_->Running());
}

// Every answer, the page, the API and refusals alike, forbids framing and
// type guessing; the API's answers are never cached.
TEST_F(WebTest, EveryAnswerForbidsFramingAndSniffing) {
  StartGateway("writes = true\n");
  const std::string close = "Connection: close\r\n\r\n";
  for (const std::string& request :
       {"GET / HTTP/1.1\r\nHost: {host}\r\n" + close,
        "GET /api/state HTTP/1.1\r\nHost: {host}\r\n" + close,
        "GET /metrics HTTP/1.1\r\nHost: localhost\r\n" + close,
        "GET /api/nothing HTTP/1.1\r\nHost: {host}\r\n" + close,
        "GET /api/state HTTP/1.1\r\nHost: evil.example\r\n" + close,
        kSet + "Host: {host}\r\nContent-Type: text/plain\r\n" + close}) {
    std::string r = request;
    r.replace(
        r.find("{host}") == std::string::npos ? r.size() : r.find("{host}"),
        r.find("{host}") == std::string::npos ? 0 : 6, Host());
    const Raw answer = Exchange(httpPort_, r);
    const std::string first = r.substr(0, r.find('\r'));
    ASSERT_NE(answer.status, 0) << first;
    EXPECT_NE(
        answer.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
        std::string::npos)
        << first;
    EXPECT_EQ(answer.Header("X-Frame-Options"), "DENY") << first;
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff") << first;
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << first;
  }
}

// [http] hosts names what a proxy or the operators call the gateway.
TEST_F(WebTest, ListedHostsAreServed) {
  StartGateway("hosts = [\"hall-3.plant\"]\n");
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, int>>{{"hall-3.plant", 200},
                                                {"HALL-3.plant:443", 200},
                                                {"localhost:1", 200},
                                                {"hall-4.plant", 421},
                                                {"hall-3.plant.evil", 421}}) {
    const Raw answer =
        Exchange(httpPort_, "GET /api/state HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, status) << host;
  }
}

// After one request that carries the token, the page holds a cookie that
// scripts cannot read and other sites cannot send, and needs no token in
// a URL.
TEST_F(WebTest, TheTokenOpensASessionCookie) {
  const std::string token = dir_.Write("token", std::string(kTokenText) + "\n");
  StartGateway("token_file = \"" + token + "\"\n");
  const Raw wrong =
      Exchange(httpPort_,
               "POST /api/session HTTP/1.1\r\nHost: " + Host() +
                   "\r\nAuthorization: Bearer s3cret-0123456789abcdeX\r\n" +
                   kJson + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");
  const Raw opened =
      Exchange(httpPort_,
               "POST /api/session HTTP/1.1\r\nHost: " + Host() +
                   "\r\nAuthorization: BEARER " + kTokenText + "\r\n" + kJson +
                   "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string cookie = opened.Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  const std::string pair = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(pair.starts_with("kaviros_session=")) << cookie;
  const auto state = [&](const std::string& with) {
    return Exchange(httpPort_, "GET /api/state HTTP/1.1\r\nHost: " + Host() +
                                   "\r\nCookie: other=1; " + with +
                                   "\r\nConnection: close\r\n\r\n")
        .status;
  };
  EXPECT_EQ(state(pair), 200);
  EXPECT_EQ(state("kaviros_session=" + std::string(64, '0')), 401);
  EXPECT_EQ(state("kaviros_session="), 401);
}

// A token shorter than 16 bytes is refused by --check.
TEST_F(WebTest, ShortTokenRefusedByCheck) {
  const std::string token = dir_.Write("token", "s3cret\n");
  const std::string plant =
      dir_.Write("plant.toml", Plant("token_file = \"" + token + "\"\n"));
  const auto check = kaviros::e2e::RunProgram(
      GATEWAY_PROGRAM, {"--check", plant, "--driver", KAVIROS_DRIVER});
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_NE((check.out + check.err).find("at least 16 bytes"),
            std::string::npos)
      << check.out << check.err;
}

// Clients that send their head a byte at a time are cut off, and while
// they and the open pages hold their connections, the API and /metrics are
// answered.
TEST_F(WebTest, SlowHeadsAreCutOffAndStarveNothing) {
  StartGateway("");
  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::vector<std::thread> streams = OpenEventStreams(stop, open);
  // Far more bytes than the head's deadline lets through at one a second.
  const std::string head = "GET /api/state HTTP/1.1\r\nHost: " + Host() +
                           "\r\nX-Slow: " + std::string(24, 's') + "\r\n\r\n";
  constexpr int kSlow = 8;
  std::atomic<int> connected{0};
  std::vector<size_t> sent(kSlow, 0);
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&, i] {
      const int fd = ConnectLoopback(httpPort_);
      if (fd < 0) return;
      ++connected;
      for (char byte : head) {
        if (!SendAll(fd, std::string_view(&byte, 1))) break;
        ++sent[i];
        pollfd closed{fd, POLLIN, 0};
        if (poll(&closed, 1, 1000) > 0) break;  // answered or cut off
      }
      close(fd);
    });
  }
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while ((open < web::kMaxEventStreams || connected < kSlow) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open, web::kMaxEventStreams);
  // Every thread is joined before the verdict, whatever it is.
  std::map<std::string, int> answered;
  for (const char* path : {"/api/state", "/metrics"}) {
    const auto res = Http().Get(path);
    answered[path] = res ? res->status : 0;
  }
  for (std::thread& t : slow) t.join();
  stop = true;
  for (std::thread& t : streams) t.join();
  for (const auto& [path, status] : answered) EXPECT_EQ(status, 200) << path;
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_GT(sent[i], 0u) << i;
    EXPECT_LT(sent[i], head.size()) << i << ": never cut off";
  }
}

// A flood of connections that send nothing holds no more descriptors than
// the cap allows, those taken are closed in time, and a client after them
// is served.
TEST_F(WebTest, IdleFloodIsBounded) {
  StartGateway("connections = 16\n");
  const pid_t pid = ProcessWith(dir_.path() + "/plant.toml");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitState([](const json& s) { return s["version"] > 0; }));
  const size_t before = OpenFiles(pid);
  // More than the threads, the queue and the kernel's backlog together;
  // those beyond the backlog the kernel never hands to the gateway.
  constexpr int kIdle = 100;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(httpPort_));
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    idle.push_back(fd);
  }
  // A client behind them waits its turn; the flood is cut off in time.
  httplib::Client late("127.0.0.1", httpPort_);
  late.set_read_timeout(kHangGuard);
  const auto res = late.Get("/api/state");
  const size_t during = OpenFiles(pid);
  EXPECT_LE(during, before + 16 + web::kConnectionQueue + 4)
      << "descriptors before " << before;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The first ones were taken at once: each is closed by the server.
  for (size_t i = 0; i < 16; ++i) {
    pollfd p{idle[i], POLLIN, 0};
    ASSERT_EQ(
        poll(&p, 1,
             static_cast<int>(std::chrono::milliseconds(kHangGuard).count())),
        1)
        << i;
    char byte;
    EXPECT_LE(recv(idle[i], &byte, 1, 0), 0) << i;
  }
  for (int fd : idle) close(fd);
}

// While the broker is away nothing reaches it: the count of published
// values stands still while the lines go on handing out what changes.
TEST_F(WebTest, PublishedCountsOnlyWhatCanReachTheBroker) {
  StartGateway("");
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* other = Variable(s, "other");
    return s["broker"]["connected"] == true && other &&
           other->at("quality") == "good";
  }));
  client_.reset();
  broker_.reset();
  ASSERT_TRUE(WaitState(
      [](const json& s) { return s["broker"]["connected"] == false; }));
  const auto published = [&] {
    const auto res = Http().Get("/metrics");
    return res ? Samples(res->body)
                     ["kaviros_values_published_total{line=\"line1\"}"]
               : -1;
  };
  const double first = published();
  // Station 02 falls silent: its value turns failed and is handed on.
  sim1_->SetReplyHook(
      [](std::span<const uint8_t>, const r2600sim::Outcome& outcome) {
        r2600sim::Injected injected;
        if (outcome.station == 0x01) injected.bytes = outcome.reply;
        return injected;
      });
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* other = Variable(s, "other");
    return other && other->at("quality") == "failed";
  }));
  EXPECT_EQ(published(), first);
}

// /metrics passes promtool's check, and its counts agree with what the
// simulator counted itself: each command's attempts are requests on the
// line.
TEST_F(WebTest, MetricsAgreeWithTheSimulator) {
  StartGateway("writes = true\n");
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* t = Variable(s, "target");
    return t && t->at("quality") == "good";
  }));
  auto res =
      Http().Post("/api/lines/line1/target/set", "42", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
  ASSERT_TRUE(WaitState([](const json& s) { return !s["results"].empty(); }));
  // Station 02 falls silent: failed commands, each of five attempts.
  sim1_->SetReplyHook(
      [](std::span<const uint8_t>, const r2600sim::Outcome& outcome) {
        r2600sim::Injected injected;
        if (outcome.station == 0x01) injected.bytes = outcome.reply;
        return injected;
      });
  ASSERT_TRUE(WaitState([](const json& s) {
    return s["lines"][0]["stations"][1]["state"] == "failed";
  }));
  const auto before = sim1_->controller().Counters();
  const auto wall = [] {
    return std::chrono::duration<double>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double wallBefore = wall();
  auto scrape = Http().Get("/metrics");
  const double wallAfter = wall();
  const auto after = sim1_->controller().Counters();
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->get_header_value("Content-Type").find("version=0.0.4"),
            std::string::npos);

  const std::string file = dir_.Write("metrics.txt", scrape->body);
  const auto check = kaviros::e2e::RunProgram(
      "/bin/sh",
      {"-c", std::string(PROMTOOL_PROGRAM) + " check metrics < " + file});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");

  auto m = Samples(scrape->body);
  const std::string line = "{line=\"line1\"}";
  const double transactions = m["kaviros_line_transactions_total" + line];
  const double failures = m["kaviros_line_failures_total" + line];
  const double retries = m["kaviros_line_retries_total" + line];
  EXPECT_GT(failures, 0);
  EXPECT_GT(retries, 0);
  // Every attempt is a request the simulator took; a command under way
  // while scraping may have made up to five more.
  const double attempts = transactions + retries;
  EXPECT_LE(attempts, static_cast<double>(after.requests));
  EXPECT_GE(attempts + 5, static_cast<double>(before.requests));
  EXPECT_EQ(m["kaviros_line_transaction_seconds_count" + line], transactions);
  EXPECT_EQ(m["kaviros_line_transaction_seconds_bucket{line=\"line1\","
              "le=\"+Inf\"}"],
            transactions);
  EXPECT_EQ(m["kaviros_writes_total{line=\"line1\",outcome=\"ok\"}"], 1);
  // Every outcome is there from the start, at 0 until it comes.
  for (const char* outcome :
       {"refused", "not-ready", "not-answered", "bad-reply", "not-verified",
        "port-not-open", "port-lost"}) {
    const std::string key = std::string(
                                "kaviros_writes_total{line=\"line1\","
                                "outcome=\"") +
                            outcome + "\"}";
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m[key], 0) << key;
  }
  EXPECT_EQ(after.writes, 1u);
  EXPECT_EQ(m["kaviros_station_available{line=\"line1\",station=\"01\"}"], 1);
  EXPECT_EQ(m["kaviros_station_available{line=\"line1\",station=\"02\"}"], 0);
  // Beside each age the time itself: the two agree on the scrape's time.
  for (const char* station : {"01", "02"}) {
    const std::string labels =
        std::string("{line=\"line1\",station=\"") + station + "\"}";
    const std::string at =
        "kaviros_station_last_good_reply_timestamp_seconds" + labels;
    const std::string age =
        "kaviros_station_last_good_reply_age_seconds" + labels;
    ASSERT_TRUE(m.contains(at) && m.contains(age)) << station;
    EXPECT_GE(m[at] + m[age], wallBefore - 0.01) << station;
    EXPECT_LE(m[at] + m[age], wallAfter + 0.01) << station;
  }
  EXPECT_EQ(m["kaviros_mqtt_connected"], 1);
  EXPECT_EQ(m["kaviros_mqtt_reconnects_total"], 0);
  EXPECT_EQ(m["kaviros_line_write_queue_depth" + line], 0);
  // The page's counts are the same ones.
  const auto state = Http().Get("/api/state");
  ASSERT_TRUE(state);
  const json counters = json::parse(state->body)["lines"][0]["counters"];
  EXPECT_GE(counters["transactions"].get<double>(), transactions);
  EXPECT_GE(counters["failures"].get<double>(), failures);
  EXPECT_GT(m["kaviros_values_published_total" + line], 0);
}

// The door's rules over headers, case by case, as an attacker would vary
// them.
TEST(WebRules, HostOriginTypeAndCredentials) {
  HttpConfig config;
  config.host = "192.0.2.7";
  config.port = 8080;
  config.hosts = {"hall-3.plant", "[fd00::7]"};
  const std::pair<const char*, bool> hosts[] = {
      {"192.0.2.7", true},
      {"192.0.2.7:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"[::1]:8080", true},
      {"hall-3.plant", true},
      {"Hall-3.Plant:443", true},
      {"[fd00::7]:8080", true},
      {"hall-3.plant.evil", false},
      {"evil.hall-3.plant", false},
      {"attacker.example:8080", false},
      {"", false},
      {"127.0.0.2", false},
      {"192.0.2.7:80x", false},
      {"192.0.2.7:", false},
      {"hall-3.plant@evil", false},
      {"[fd00::7", false},
      {"localhost.", false},
      {"192.0.2.7/x", false}};
  for (const auto& [host, allowed] : hosts) {
    EXPECT_EQ(web::HostAllowed(host, config), allowed) << host;
  }
  HttpConfig v6;
  v6.host = "::1";
  EXPECT_TRUE(web::HostAllowed("[::1]:80", v6));

  const std::tuple<const char*, const char*, bool> origins[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"https://hall-3.plant", "hall-3.plant", true},
      {"HTTP://Hall-3.plant", "hall-3.plant", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://127.0.0.1", "127.0.0.1:8080", false},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"file://", "127.0.0.1:8080", false},
      {"ftp://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
      {"http://", "", false}};
  for (const auto& [origin, host, same] : origins) {
    EXPECT_EQ(web::SameOrigin(origin, host), same) << origin << " " << host;
  }

  const std::pair<const char*, bool> types[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json ;charset=utf-8", true},
      {"text/plain", false},
      {"text/plain; application/json", false},
      {"application/json-seq", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"", false}};
  for (const auto& [type, json] : types) {
    EXPECT_EQ(web::IsJson(type), json) << type;
  }

  const std::pair<const char*, const char*> bearers[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER  abc ", "abc"},
      {"Basic abc", ""},
      {"Bearerabc", ""},
      {"abc", ""},
      {"", ""},
      {"Bearer", ""}};
  for (const auto& [header, token] : bearers) {
    EXPECT_EQ(web::BearerToken(header), token) << header;
  }

  EXPECT_EQ(
      web::CookieValue("a=1; kaviros_session=xyz; b=2", "kaviros_session"),
      "xyz");
  EXPECT_EQ(web::CookieValue("xkaviros_session=xyz", "kaviros_session"), "");
  EXPECT_EQ(web::CookieValue("", "kaviros_session"), "");

  EXPECT_TRUE(web::SameSecret("s3cret-0123456789", "s3cret-0123456789"));
  EXPECT_FALSE(web::SameSecret("s3cret-0123456788", "s3cret-0123456789"));
  EXPECT_FALSE(web::SameSecret("s3cret", "s3cret-0123456789"));
  EXPECT_FALSE(web::SameSecret("", "s3cret-0123456789"));
}

// A session lasts its life and no longer; the oldest gives way.
TEST(WebRules, SessionsEndAndMakeRoom) {
  web::Sessions sessions;
  const auto t0 = web::Sessions::Clock::time_point{} + std::chrono::hours(1);
  const auto first = sessions.Open(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(
      sessions.Valid(*first, t0 + web::kSessionLife - std::chrono::seconds(1)));
  EXPECT_FALSE(sessions.Valid(*first, t0 + web::kSessionLife));
  EXPECT_FALSE(sessions.Valid("", t0));
  EXPECT_FALSE(sessions.Valid(first->substr(1), t0));
  for (size_t i = 0; i < web::kMaxSessions; ++i) {
    ASSERT_TRUE(sessions.Open(t0 + std::chrono::seconds(1 + i)));
  }
  EXPECT_FALSE(sessions.Valid(*first, t0 + std::chrono::minutes(5)));
}

// The text format's details, in one function: escapes, values, families
// without samples left out.
TEST(MetricsText, WritesTheExpositionFormat) {
  using web::MetricFamily;
  struct Case {
    const char* name;
    std::vector<MetricFamily> families;
    std::string text;
  };
  const Case cases[] = {
      {"Empty", {}, ""},
      {"NoSamples", {{"a_total", "A.", "counter", {}}}, ""},
      {"Plain",
       {{"a_total", "A.", "counter", {{"", {}, 3}}}},
       "# HELP a_total A.\n# TYPE a_total counter\na_total 3\n"},
      {"LabelsEscaped",
       {{"g", "G.", "gauge", {{"", {{"l", "a\"b\\c\nd"}, {"m", ""}}, 0.5}}}},
       "# HELP g G.\n# TYPE g gauge\ng{l=\"a\\\"b\\\\c\\nd\",m=\"\"} 0.5\n"},
      {"HelpEscaped",
       {{"g", "x\\y\nz \"q\"", "gauge", {{"", {}, 1}}}},
       "# HELP g x\\\\y\\nz \"q\"\n# TYPE g gauge\ng 1\n"},
      {"Histogram",
       {{"h_seconds",
         "H.",
         "histogram",
         {{"_bucket", {{"le", "0.1"}}, 1},
          {"_bucket", {{"le", "+Inf"}}, 2},
          {"_sum", {}, 0.25},
          {"_count", {}, 2}}}},
       "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
       "h_seconds_bucket{le=\"0.1\"} 1\nh_seconds_bucket{le=\"+Inf\"} 2\n"
       "h_seconds_sum 0.25\nh_seconds_count 2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::MetricsText(c.families), c.text) << c.name;
  }
}

TEST(MetricsText, Values) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {12345678901234, "12345678901234"},
      {0.005, "0.005"},
      {-2.5, "-2.5"},
      {1e-9, "1e-09"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(web::MetricValue(value), text) << text;
  }
}

}  // namespace
}  // namespace gateway::test

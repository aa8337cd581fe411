// The gateway's web server with real parts: mosquitto on 127.0.0.1, the
// simulator on a pseudo-terminal, the gateway as a process, an HTTP client
// on 127.0.0.1. What the page reads (the API), what it may write, what a
// scraper gets, and what a client may not send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "process.h"
#include "r2600sim/simulator.h"
#include "web/metrics_text.h"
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

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    brokerPort_ = FreePort();
    httpPort_ = FreePort();
    broker_ = std::make_unique<Broker>(dir_, brokerPort_);
    ASSERT_TRUE(broker_->Start()) << "mosquitto did not start";
    sim_ = StartSimulator(dir_, {0x01, 0x02}, "line1");
    ASSERT_TRUE(sim_);
    SeedHallLine1(sim_->controller());
    client_ = std::make_unique<Client>(brokerPort_, "kaviros/#");
    ASSERT_TRUE(client_->Ready());
  }

  void TearDown() override {
    if (gateway_) gateway_->Signal(SIGKILL);
    gateway_.reset();
    client_.reset();
    if (sim_) sim_->Stop();
    broker_.reset();
    if (HasFailure()) std::cerr << "gateway log:\n" << ReadAll(Log());
  }

  std::string Plant(const std::string& http) const {
    return "[gateway]\nname = \"hall\"\n[broker]\nhost = \"127.0.0.1\"\n"
           "port = " +
           std::to_string(brokerPort_) +
           "\n[http]\nlisten = \"127.0.0.1:" + std::to_string(httpPort_) +
           "\"\n" + http + "[[line]]\nname = \"line1\"\nport = \"" +
           dir_.path() +
           "/line1\"\ntimeout_ms = 200\nslow_poll_ms = 1000\n"
           "[[line.variable]]\nname = \"temperature\"\naddress = \"01F0\"\n"
           "scale = 0.1\nunit = \"degC\"\ninterval_ms = 100\n"
           "[[line.variable]]\nname = \"target\"\naddress = \"0100\"\n"
           "scale = 0.1\nwritable = true\nmin = 0\nmax = 300\n"
           "interval_ms = 300\n"
           "[[line.variable]]\nname = \"other\"\naddress = \"02F0\"\n"
           "scale = 0.1\ninterval_ms = 100\n";
  }

  std::string Log() const { return dir_.path() + "/gateway.log"; }

  bool WaitForLog(const std::string& text) const {
    return WaitForFileText(Log(), text);
  }

  // Starts the gateway and waits until its web server listens.
  void StartGateway(const std::string& http,
                    std::vector<std::string> extra = {}) {
    const std::string plant = dir_.Write("plant.toml", Plant(http));
    std::vector<std::string> args{plant, "--driver", KAVIROS_DRIVER,
                                  "--log-level", "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    gateway_ = std::make_unique<Process>(GATEWAY_PROGRAM, args, Log());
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

  static const json* Variable(const json& state, const std::string& name) {
    for (const json& v : state["lines"][0]["variables"]) {
      if (v["name"] == name) return &v;
    }
    return nullptr;
  }

  TempDir dir_;
  int brokerPort_ = 0;
  int httpPort_ = 0;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<r2600sim::Simulator> sim_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Process> gateway_;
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
  EXPECT_EQ(s["broker"]["address"], "127.0.0.1:" + std::to_string(brokerPort_));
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
  sim_->SetReplyHook(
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
  int status;         // of the POST
  std::string cause;  // of the result; empty: none comes
  uint32_t held;      // what the controller holds after
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WebWriteTest : public WebTest,
                     public ::testing::WithParamInterface<WriteCase> {};

// A page's write goes through the line's write desk, with the checks and
// the result an MQTT request gets; where the plant or --read-only forbids
// it, the web server refuses it and nothing is written.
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
  EXPECT_NO_THROW(std::ignore = json::parse(res->body)) << res->body;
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
  } else {
    // A refused write leaves nothing behind: no result, no telegram.
    const auto state = Http().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(json::parse(state->body)["results"].empty());
  }
  EXPECT_EQ(sim_->controller().Value(0x01, 0x00), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Web, WebWriteTest,
    ::testing::Values(WriteCase{"Allowed",
                                "writes = true\n",
                                {},
                                "target",
                                R"({"value": 42.5, "id": "w1"})",
                                202,
                                "ok",
                                425},
                      WriteCase{"AllowedPlainNumber",
                                "writes = true\n",
                                {},
                                "target",
                                "12",
                                202,
                                "ok",
                                120},
                      WriteCase{"OutOfRangeRefusedByTheDesk",
                                "writes = true\n",
                                {},
                                "target",
                                R"({"value": 999, "id": "w2"})",
                                202,
                                "refused",
                                750},
                      WriteCase{"NotJsonRefusedByTheDesk",
                                "writes = true\n",
                                {},
                                "target",
                                "{nonsense",
                                202,
                                "refused",
                                750},
                      WriteCase{"NotWritableRefusedByTheDesk",
                                "writes = true\n",
                                {},
                                "temperature",
                                "1",
                                202,
                                "refused",
                                750},
                      WriteCase{"UnknownVariable",
                                "writes = true\n",
                                {},
                                "nothing",
                                "1",
                                404,
                                "",
                                750},
                      WriteCase{
                          "WritesOff", "", {}, "target", "12", 403, "", 750},
                      WriteCase{"WritesFalse",
                                "writes = false\n",
                                {},
                                "target",
                                "12",
                                403,
                                "",
                                750},
                      WriteCase{"ReadOnly",
                                "writes = true\n",
                                {"--read-only"},
                                "target",
                                "12",
                                403,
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

// What a client sends wrong or without the token gets a JSON error, and
// the gateway goes on serving.
TEST_P(WebRequestTest, AnsweredWithAJsonError) {
  const BadRequest& c = GetParam();
  const std::string token = dir_.Write("token", "s3cret\n");
  StartGateway("writes = true\ntoken_file = \"" + token + "\"\n");
  httplib::Client http = Http();
  const auto res = c.method == "GET"
                       ? http.Get(c.path, c.headers)
                       : http.Post(c.path, c.headers, c.body, "text/plain");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, c.status);
  if (c.status >= 400) {
    const json error = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(error.is_object() && error["error"].is_string()) << res->body;
  }
  const auto after =
      Http().Get("/api/state", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

const httplib::Headers kToken{{"Authorization", "Bearer s3cret"}};

INSTANTIATE_TEST_SUITE_P(
    Web, WebRequestTest,
    ::testing::Values(
        BadRequest{"NoToken", "GET", "/api/state", {}, "", 401},
        BadRequest{"WrongToken",
                   "GET",
                   "/api/state",
                   {{"Authorization", "Bearer s3cre"}},
                   "",
                   401},
        BadRequest{"TokenInQuery", "GET", "/metrics?token=s3cret", {}, "", 200},
        BadRequest{"WrongTokenInQuery", "GET", "/?token=nope", {}, "", 401},
        BadRequest{"UnknownPath", "GET", "/api/nothing", kToken, "", 404},
        BadRequest{"BodyTooLarge", "POST", "/api/lines/line1/target/set",
                   kToken, std::string(5000, '1'), 413},
        BadRequest{"PostToState", "POST", "/api/state", kToken, "{}", 404},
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
  std::vector<std::thread> streams;
  for (int i = 0; i < web::kMaxEventStreams; ++i) {
    streams.emplace_back([&] {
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

// /metrics passes promtool's check, and its counts agree with what the
// simulator counted itself: each command's attempts are requests on the
// line.
TEST_F(WebTest, MetricsAgreeWithTheSimulator) {
  StartGateway("writes = true\n");
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* t = Variable(s, "target");
    return t && t->at("quality") == "good";
  }));
  auto res = Http().Post("/api/lines/line1/target/set", "42", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
  ASSERT_TRUE(WaitState([](const json& s) { return !s["results"].empty(); }));
  // Station 02 falls silent: failed commands, each of five attempts.
  sim_->SetReplyHook(
      [](std::span<const uint8_t>, const r2600sim::Outcome& outcome) {
        r2600sim::Injected injected;
        if (outcome.station == 0x01) injected.bytes = outcome.reply;
        return injected;
      });
  ASSERT_TRUE(WaitState([](const json& s) {
    return s["lines"][0]["stations"][1]["state"] == "failed";
  }));
  const auto before = sim_->controller().Counters();
  auto scrape = Http().Get("/metrics");
  const auto after = sim_->controller().Counters();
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
  EXPECT_EQ(after.writes, 1u);
  EXPECT_EQ(m["kaviros_station_available{line=\"line1\",station=\"01\"}"], 1);
  EXPECT_EQ(m["kaviros_station_available{line=\"line1\",station=\"02\"}"], 0);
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

// The text format's details, in one function: escapes, values, families
// without samples left out.
// What a scrape calls published reached the broker: values handed over
// while it is away are not counted.
TEST_F(WebTest, PublishedValuesAreOnlyThoseTheBrokerTook) {
  StartGateway("");
  const std::string published =
      "kaviros_values_published_total{line=\"line1\"}";
  const auto scrape = [&] {
    const auto res = Http().Get("/metrics");
    return res && res->status == 200 ? Samples(res->body)
                                     : std::map<std::string, double>{};
  };
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (scrape()[published] == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  broker_.reset();
  while (scrape()["kaviros_mqtt_connected"] != 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double before = scrape()[published];
  ASSERT_GT(before, 0);
  // A new value that the line reads and the page shows, but no broker takes.
  sim_->controller().SetCycle(0x01, {777, 210, 40, -5});
  ASSERT_TRUE(WaitState([](const json& s) {
    const json* t = Variable(s, "temperature");
    return t && t->at("value") == 77.7;
  }));
  const auto after = scrape();
  EXPECT_EQ(after.at("kaviros_mqtt_connected"), 0);
  EXPECT_EQ(after.at(published), before);
}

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

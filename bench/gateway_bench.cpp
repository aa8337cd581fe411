// The plant gateway on paced lines: each line at 9600 baud 8E1 by its own
// r2600-sim, 10 variables each (F0-F3 of a station, read as one block, and
// 6 16-bit parameters), all due every 10 ms so that each line is kept busy.
// Prints per line the transactions per second against the line's own
// capacity (the line time of the exchanges of one round, from the bytes of
// traced reads, 11 bits per character), the gateway's CPU time per
// transaction, and the latency from the sample's time stamp (taken as the
// reply's last byte has been read) to the message at a subscriber, p50 and
// p99 (time stamps in whole ms).
//
// --web 1: with the web page open all the while (its event stream read as
// it comes) and /metrics scraped every second; prints how many events and
// scrapes came.
//
// --modbus 1: every variable at a Modbus register of its own, from 0 up
// (10 lines: 100 registers), one libmodbus client reading the first 100 in
// a loop as fast as the door answers (it paces each connection), and a
// second one reading 10 registers every 20 ms meanwhile; prints the
// flood's requests per second,
// requests answered with an error, and the 10-register read's latency
// p50 and p99 (from the request's send to the whole reply, in µs). The
// clients stand for machines of their own: their threads run at the
// lowest priority, so that their loops do not take the cores from the
// lines; --modbus greedy runs them at the normal one.
//
// --store 1: with [store]: the same figures with the journal kept (the
// broker there, so values leave it as they are acknowledged).
//
// --outage S: the broker away for S seconds from the start, with [store]
// (--store 1) or without it, then back: the gateway's CPU in the outage,
// and with the journal the values it recorded, the syncs it made, its
// size and the replay of what it held (at replay_per_s 5000, to be quick;
// the rate of the default 200 is the pacer's, tested on its own).
//
//   kaviros_bench_gateway --lines N --name PREFIX [--seconds S] [--web 1]
//                         [--modbus 1|greedy] [--store 1] [--outage S]
#include <httplib.h>
#include <modbus/modbus.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_figures.h"
#include "gateway_rig.h"
#include "r2600sim/simulator.h"
#include "rig.h"

namespace kaviros::bench {
namespace {

constexpr double kCharacterSeconds = 11.0 / 9600;

const std::vector<PlantVariable> kVariables = {
    {"F0", false}, {"F1", false}, {"F2", false}, {"F3", false}, {"00", false},
    {"02", false}, {"03", false}, {"04", false}, {"07", false}, {"08", false}};

// The exchanges of one round as the gateway makes them (the block and each
// parameter), made once by the driver with tracing on a simulator of their
// own; the number of exchanges and the characters they put on the line.
bool MeasureRound(int* exchanges, int* characters) {
  r2600sim::SimulatorOptions options;
  options.controller.stations = {0x01};
  options.baud = 9600;
  r2600sim::Simulator sim(options);
  std::string error;
  Instance instance;
  if (!sim.Start(&error) ||
      !instance.Start(DriverPortName(sim.Port()), 1000, &error)) {
    std::fprintf(stderr, "round on the simulator: %s\n", error.c_str());
    return false;
  }
  std::vector<Variable> variables(7);
  bool ok = Declare(instance, "01F0", KAVI_TYPE_INT16, true, &variables[0]);
  const char* parameters[] = {"0100", "0102", "0103", "0104", "0107", "0108"};
  for (size_t i = 0; i < 6 && ok; ++i) {
    ok = Declare(instance, parameters[i], KAVI_TYPE_UINT16, false,
                 &variables[i + 1]);
  }
  StartRecording();
  for (size_t i = 0; i < variables.size() && ok; ++i) {
    ok = instance.Call(i == 0 ? KAVI_BLOCK_READ : KAVI_SINGLE_READ,
                       &variables[i].request) == KAVI_OK;
  }
  const std::vector<TracedExchange> traced = StopRecording();
  instance.Close();
  if (!ok) {
    std::fprintf(stderr, "round on the simulator: %s\n", LastMessage().c_str());
    return false;
  }
  *exchanges = static_cast<int>(traced.size());
  *characters = 0;
  for (const TracedExchange& t : traced) {
    *characters += static_cast<int>(t.request.size() + t.replyBytes);
  }
  return true;
}

// A page left open and a scraper, on the gateway's web server.
class WebLoad {
 public:
  explicit WebLoad(int port) : port_(port) {
    events_ = std::thread([this] { ReadEvents(); });
    scraper_ = std::thread([this] { Scrape(); });
  }
  ~WebLoad() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (events_.joinable()) events_.join();
    if (scraper_.joinable()) scraper_.join();
  }
  uint64_t events() const { return eventCount_; }
  uint64_t scrapes() const { return scrapeCount_; }

 private:
  bool Pause(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, most, [this] { return stop_; });
  }
  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  void ReadEvents() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(5));
    while (!Stopping()) {
      client.Get("/api/events", [this](const char* data, size_t size) {
        for (size_t i = 0; i + 1 < size; ++i) {
          if (data[i] == '\n' && data[i + 1] == '\n') ++eventCount_;
        }
        return !Stopping();
      });
      if (!Pause(std::chrono::milliseconds(100))) return;
    }
  }
  void Scrape() {
    httplib::Client client("127.0.0.1", port_);
    auto next = std::chrono::steady_clock::now();
    while (!Stopping()) {
      const auto res = client.Get("/metrics");
      if (res && res->status == 200) ++scrapeCount_;
      next += std::chrono::seconds(1);
      std::unique_lock lock(mutex_);
      if (changed_.wait_until(lock, next, [this] { return stop_; })) return;
    }
  }

  int port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::atomic<uint64_t> eventCount_{0};
  std::atomic<uint64_t> scrapeCount_{0};
  std::thread events_;
  std::thread scraper_;
};

constexpr auto kProbeEvery = std::chrono::milliseconds(20);

// Two Modbus clients on the gateway's door: a flood and a probe.
class ModbusLoad {
 public:
  ModbusLoad(int port, bool nice) : port_(port), nice_(nice) {
    flood_ = std::thread([this] { Loop(100, nullptr); });
    probe_ = std::thread([this] { Loop(10, &latenciesUs_); });
  }
  ~ModbusLoad() { Stop(); }

  void Stop() {
    stop_ = true;
    if (flood_.joinable()) flood_.join();
    if (probe_.joinable()) probe_.join();
  }
  uint64_t floodReads() const { return floodReads_; }
  uint64_t errors() const { return errors_; }
  double floodSeconds() const { return floodSeconds_; }
  const std::vector<double>& latenciesUs() const { return latenciesUs_; }

 private:
  void Loop(int count, std::vector<double>* latencies) {
    // A SCADA polls from a machine of its own; here its loop would take
    // the cores the lines and simulators need, unless told to yield.
    if (nice_) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    if (ctx == nullptr) return;
    // The door listens once the gateway has started.
    while (!stop_ && modbus_connect(ctx) != 0) SleepSeconds(0.05);
    modbus_set_response_timeout(ctx, 5, 0);
    modbus_set_slave(ctx, 1);  // the door's unit id; libmodbus sends 255
    std::vector<uint16_t> words(static_cast<size_t>(count));
    const auto begun = std::chrono::steady_clock::now();
    bool served = false;  // errors count once values are there
    while (!stop_) {
      const auto sent = std::chrono::steady_clock::now();
      const int got = modbus_read_registers(ctx, 0, count, words.data());
      const auto done = std::chrono::steady_clock::now();
      if (got != count) {
        if (served && errors_++ == 0) {
          std::fprintf(stderr, "modbus read of %d: %s\n", count,
                       modbus_strerror(errno));
        }
        // A lost connection is made again; an exception is counted only.
        if (errno != EMBXGTAR && errno != EMBXSFAIL) {
          modbus_close(ctx);
          if (modbus_connect(ctx) != 0) SleepSeconds(0.05);
        }
        continue;
      }
      served = true;
      if (latencies != nullptr) {
        latencies->push_back(
            std::chrono::duration<double, std::micro>(done - sent).count());
        // A SCADA's poll, well within a connection's pace.
        std::this_thread::sleep_until(sent + kProbeEvery);
      } else {
        ++floodReads_;
      }
    }
    if (latencies == nullptr) {
      floodSeconds_ = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - begun)
                          .count();
    }
    modbus_close(ctx);
    modbus_free(ctx);
  }

  int port_;
  bool nice_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> floodReads_{0};
  std::atomic<uint64_t> errors_{0};
  double floodSeconds_ = 0;
  std::vector<double> latenciesUs_;
  std::thread flood_;
  std::thread probe_;
};

void Print(const std::string& name, double value, int decimals) {
  std::printf("%s: %.*f\n", name.c_str(), decimals, value);
}

void AddStore(const std::string& plant, const std::string& folder,
              int replayPerS) {
  std::ofstream(plant, std::ios::app)
      << "[store]\npath = \"" << folder << "\"\nreplay_per_s = " << replayPerS
      << "\n";
}

// The CPU seconds of the process's thread named `name`.
double ThreadCpuSeconds(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double seconds = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos ||
        text.substr(open + 1, close - open - 1) != name) {
      continue;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::atoll(field.c_str());
    }
    seconds +=
        static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

double FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

// The journal's closing line: "... N values recorded and S syncs in T s".
bool ClosingLine(const std::string& log, double* recorded, double* syncs,
                 double* seconds) {
  std::ifstream in(log);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    const size_t at = line.find("values waiting; ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 16));
    std::string skip;
    words >> *recorded >> skip >> skip >> skip >> *syncs >> skip >> skip >>
        *seconds;
    found = true;
  }
  return found;
}

// The broker away from the start for `outage` seconds, then back.
int RunOutage(int lines, const std::string& name, double outage, bool store) {
  Scratch scratch;
  const std::string& g = scratch.path();
  const int port = FreePort();
  std::vector<Child> simulators;
  WritePlant(g + "/plant.toml", g, port, lines, kVariables, 10, 0);
  if (store) AddStore(g + "/plant.toml", g, 5000);
  if (!StartLines(g, lines, false, &simulators)) return 1;
  Child gateway;
  if (!StartGateway(g + "/plant.toml", g + "/gw.log", &gateway)) return 1;
  SleepSeconds(outage);
  const double cpu = ProcessCpuSeconds(gateway.pid());
  const double journalCpu = ThreadCpuSeconds(gateway.pid(), "journal");
  const double bytes = FileBytes(g + "/journal-bench.sqlite") +
                       FileBytes(g + "/journal-bench.sqlite-wal");
  Print(name + "_outage_s", outage, 1);
  Print(name + "_outage_cpu_s", cpu, 3);
  double replaySeconds = 0;
  size_t replayed = 0;
  Child broker;
  if (store) {
    if (!StartBroker(g, port, &broker)) return 1;
    Subscriber history;
    if (!history.Start(port, "kaviros/bench/+/+/history")) return 1;
    // Until nothing more came for 3 s (or 600 s in all).
    size_t seen = 0;
    for (int quiet = 0, turns = 0; quiet < 30 && turns < 6000; ++turns) {
      SleepSeconds(0.1);
      const size_t now = history.Count();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    history.Stop();
    const auto messages = history.Messages();
    replayed = messages.size();
    if (replayed > 1) {
      replaySeconds = messages.back().arrived - messages.front().arrived;
    }
  }
  gateway.Signal(SIGTERM);
  gateway.Wait();
  for (Child& sim : simulators) {
    sim.Signal(SIGINT);
    sim.Wait();
  }
  if (!store) return 0;
  double recorded = 0, syncs = 0, seconds = 0;
  if (!ClosingLine(g + "/gw.log", &recorded, &syncs, &seconds)) {
    std::fprintf(stderr, "%s: no closing line of the journal in the log\n",
                 name.c_str());
    return 1;
  }
  Print(name + "_values_recorded", recorded, 0);
  Print(name + "_values_per_s", recorded / outage, 1);
  // The journal's thread: encoding, SQLite, the syncs' waits are not CPU.
  Print(name + "_journal_thread_cpu_s", journalCpu, 3);
  Print(name + "_journal_cpu_us_per_value",
        journalCpu * 1e6 / std::max(recorded, 1.0), 1);
  Print(name + "_syncs_per_s", syncs / seconds, 2);
  Print(name + "_journal_bytes", bytes, 0);
  Print(name + "_bytes_per_value", bytes / std::max(recorded, 1.0), 1);
  // Seen by a subscriber that connects as the broker comes back, so it may
  // miss the first; the rate is of what it saw.
  Print(name + "_replayed_seen", static_cast<double>(replayed), 0);
  Print(name + "_replay_s", replaySeconds, 2);
  Print(name + "_replay_per_s",
        replaySeconds > 0 ? static_cast<double>(replayed) / replaySeconds : 0,
        1);
  return 0;
}

int Run(int lines, const std::string& name, double seconds, bool web,
        bool modbus, bool niceClients, bool store) {
  int exchanges = 0;
  int characters = 0;
  if (!MeasureRound(&exchanges, &characters)) return 1;
  const double capacity = exchanges / (characters * kCharacterSeconds);

  Scratch scratch;
  const std::string& g = scratch.path();
  const int port = FreePort();
  Child broker;
  std::vector<Child> simulators;
  if (!StartBroker(g, port, &broker)) return 1;
  const int httpPort = web ? FreePort() : 0;
  const int modbusPort = modbus ? FreePort() : 0;
  WritePlant(g + "/plant.toml", g, port, lines, kVariables, 10, httpPort,
             modbusPort);
  if (store) AddStore(g + "/plant.toml", g, 200);
  if (!StartLines(g, lines, true, &simulators)) return 1;
  Subscriber subscriber;
  if (!subscriber.Start(port, "kaviros/bench/+/+")) return 1;

  Child gateway;
  if (!StartGateway(g + "/plant.toml", g + "/gw.log", &gateway)) return 1;
  std::unique_ptr<WebLoad> load;
  if (web) load = std::make_unique<WebLoad>(httpPort);
  std::unique_ptr<ModbusLoad> clients;
  if (modbus) clients = std::make_unique<ModbusLoad>(modbusPort, niceClients);
  SleepSeconds(seconds);
  const double cpu = ProcessCpuSeconds(gateway.pid());
  if (load) load->Stop();
  if (clients) clients->Stop();
  gateway.Signal(SIGTERM);
  gateway.Wait();
  subscriber.Stop();
  int64_t served = 0;
  for (int l = 0; l < lines; ++l) {
    simulators[static_cast<size_t>(l)].Signal(SIGINT);
    simulators[static_cast<size_t>(l)].Wait();
    served += ServedRequests(g + "/sim" + std::to_string(l + 1) + ".err");
  }

  const GatewayReception reception = ReadReception(subscriber.Messages());
  const std::vector<double>& rates = reception.lineRates;
  if (rates.empty()) {
    std::fprintf(stderr, "%s: no line sent two health messages\n",
                 name.c_str());
    return 1;
  }
  const double minRate = *std::min_element(rates.begin(), rates.end());
  const double meanRate = std::accumulate(rates.begin(), rates.end(), 0.0) /
                          static_cast<double>(rates.size());
  Print(name + "_lines_measured", static_cast<double>(rates.size()), 0);
  Print(name + "_line_capacity_tps", capacity, 2);
  Print(name + "_line_tps_min", minRate, 2);
  Print(name + "_line_tps_mean", meanRate, 2);
  Print(name + "_line_ratio_min", minRate / capacity, 3);
  Print(name + "_line_ratio_mean", meanRate / capacity, 3);
  Print(name + "_cpu_us_per_transaction",
        cpu * 1e6 / static_cast<double>(std::max<int64_t>(served, 1)), 1);
  if (load) {
    Print(name + "_web_events", static_cast<double>(load->events()), 0);
    Print(name + "_web_scrapes", static_cast<double>(load->scrapes()), 0);
  }
  if (clients) {
    Print(name + "_modbus_reads100_per_s",
          static_cast<double>(clients->floodReads()) /
              std::max(clients->floodSeconds(), 1e-9),
          0);
    Print(name + "_modbus_errors", static_cast<double>(clients->errors()), 0);
    std::vector<double> us = clients->latenciesUs();
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
      Print(name + "_modbus_reads10", static_cast<double>(us.size()), 0);
      Print(name + "_modbus_read10_p50_us", Rank(us, 0.5), 0);
      Print(name + "_modbus_read10_p99_us", Rank(us, 0.99), 0);
    }
  }
  const std::vector<double>& latencies = reception.latenciesMs;
  if (!latencies.empty()) {
    Print(name + "_messages", static_cast<double>(latencies.size()), 0);
    Print(name + "_latency_p50_ms", Rank(latencies, 0.5), 2);
    Print(name + "_latency_p99_ms", Rank(latencies, 0.99), 2);
  }
  return 0;
}

}  // namespace
}  // namespace kaviros::bench

int main(int argc, char** argv) {
  int lines = 0;
  std::string name;
  double seconds = 25;
  bool web = false;
  bool modbus = false;
  bool niceClients = true;
  bool store = false;
  double outage = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--lines") {
      lines = std::atoi(argv[i + 1]);
    } else if (arg == "--name") {
      name = argv[i + 1];
    } else if (arg == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (arg == "--web") {
      web = std::string(argv[i + 1]) == "1";
    } else if (arg == "--modbus") {
      modbus = std::string(argv[i + 1]) != "0";
      niceClients = std::string(argv[i + 1]) != "greedy";
    } else if (arg == "--store") {
      store = std::string(argv[i + 1]) == "1";
    } else if (arg == "--outage") {
      outage = std::atof(argv[i + 1]);
    } else {
      lines = 0;
      break;
    }
  }
  if (lines <= 0 || name.empty() || seconds <= 0 || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: %s --lines N --name PREFIX [--seconds S] [--web 1] "
                 "[--modbus 1|greedy] [--store 1] [--outage S]\n",
                 argv[0]);
    return 2;
  }
  if (outage > 0) return kaviros::bench::RunOutage(lines, name, outage, store);
  return kaviros::bench::Run(lines, name, seconds, web, modbus, niceClients,
                             store);
}

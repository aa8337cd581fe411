// The gateway on 8 paced lines whose broker is not there, for --seconds
// (600): its resident memory after the first minute and at the end. Then,
// with a broker, the time from a /set published on an idle line to its
// result at a subscriber (20 requests one after the other, each published
// by mosquitto_pub, whose own start is in the figure).
//
//   kaviros_bench_gateway_memory [--seconds S]
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway_figures.h"
#include "gateway_rig.h"

namespace kaviros::bench {
namespace {

constexpr int kLines = 8;
constexpr int kRequests = 20;

const std::vector<PlantVariable> kVariables = {
    {"F0", false}, {"00", true}, {"02", false}, {"03", false}};

bool WaitFor(Subscriber& subscriber, size_t count, double seconds) {
  const double until = WallSeconds() + seconds;
  while (subscriber.Count() < count) {
    if (WallSeconds() > until) return false;
    SleepSeconds(0.005);
  }
  return true;
}

int Run(int seconds) {
  Scratch scratch;
  const std::string& g = scratch.path();
  const std::string plant = g + "/plant.toml";
  const int port = FreePort();
  std::vector<Child> simulators;
  WritePlant(plant, g, port, kLines, kVariables, 10);
  if (!StartLines(g, kLines, false, &simulators)) return 1;
  Child gateway;
  if (!StartGateway(plant, "", &gateway)) return 1;
  SleepSeconds(60);
  const int64_t first = ResidentKb(gateway.pid());
  SleepSeconds(std::max(seconds - 60, 0));
  const int64_t last = ResidentKb(gateway.pid());
  std::printf("gateway_broker_down_seconds: %d\n", seconds);
  std::printf("gateway_broker_down_rss_kb_at_60s: %lld\n",
              static_cast<long long>(first));
  std::printf("gateway_broker_down_rss_kb_at_end: %lld\n",
              static_cast<long long>(last));
  std::printf("gateway_broker_down_rss_growth_kb: %lld\n",
              static_cast<long long>(last - first));
  std::fflush(stdout);

  // The broker comes; l1 is made idle by a plant of its own.
  Child broker;
  if (!StartBroker(g, port, &broker)) return 1;
  gateway.Signal(SIGTERM);
  gateway.Wait();
  WritePlant(plant, g, port, kLines, kVariables, 600000);
  if (!StartGateway(plant, "", &gateway)) return 1;
  Subscriber status;
  if (!status.Start(port, "kaviros/bench/status")) return 1;
  for (size_t seen = 0;; ++seen) {
    if (!WaitFor(status, seen + 1, 30)) {
      std::fprintf(stderr, "the gateway did not come online\n");
      return 1;
    }
    if (status.Messages()[seen].payload.find("online") != std::string::npos) {
      break;
    }
  }
  status.Stop();

  Subscriber results;
  if (!results.Start(port, "kaviros/bench/l1/v00/set/result")) return 1;
  std::vector<double> latencies;
  for (int i = 1; i <= kRequests; ++i) {
    const double sent = WallSeconds();
    Child publish;
    const std::string message = "{\"value\": " + std::to_string(100 + i) +
                                ", \"id\": " + std::to_string(i) + "}";
    if (!publish.Start({"mosquitto_pub", "-p", std::to_string(port), "-t",
                        "kaviros/bench/l1/v00/set", "-q", "1", "-m",
                        message}) ||
        publish.Wait() != 0 || !WaitFor(results, static_cast<size_t>(i), 10)) {
      std::fprintf(stderr, "/set %d had no result\n", i);
      return 1;
    }
    latencies.push_back(
        (results.Messages()[static_cast<size_t>(i - 1)].arrived - sent) * 1000);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("gateway_set_to_result_p50_ms: %.1f\n", Rank(latencies, 0.5));
  std::printf("gateway_set_to_result_max_ms: %.1f\n", latencies.back());
  return 0;
}

}  // namespace
}  // namespace kaviros::bench

int main(int argc, char** argv) {
  int seconds = 600;
  if (argc == 3 && std::string(argv[1]) == "--seconds") {
    seconds = std::atoi(argv[2]);
  } else if (argc != 1) {
    seconds = 0;
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
    return 2;
  }
  return kaviros::bench::Run(seconds);
}

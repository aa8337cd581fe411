// The far ends of the COM ports of the Windows test programs under Wine.
//
//   kaviros_wine_peer --dosdevices DIR --port-file FILE [--start "N ARGS"]
//
// Makes pseudo-terminals at the Windows program's request, each linked as
// DIR/comN so that \\.\COMN under Wine is its port side: a simulated
// controller on it, or a raw line whose far end the program drives.
// Listens on 127.0.0.1, writes the TCP port to FILE and serves one line per
// request until its standard input closes; then everything stops and every
// link goes. --start starts a simulator before serving (for trying a
// program by hand).
//
// Requests (numbers decimal unless said; one reply line, "ok ..." or
// "error <why>"):
//   start N ARGS...    a simulator on comN with r2600-sim's options
//   stop N             the simulator or line on comN gone
//   get N SS PP        the value the controller holds (SS, PP hexadecimal)
//   set N SS PP V      set it (V decimal or 0x-hexadecimal)
//   script N FAULTS    the faults of the next replies (r2600-sim --script)
//   count N KIND       faults of KIND injected so far
//   total N            faults injected so far
//   script-left N      steps of the fault script not yet met
//   probability N KIND P  each reply faulted with KIND at chance P
//   cycle N SS         "ok ACTUAL SETPOINT OUTPUT DEVIATION"
//   status N SS        the equipment status byte
//   raise N SS BITS    latch equipment status bits (hexadecimal)
//   advance N MS       the process moved on by MS milliseconds at once
//   service N 0|1      the service-request switch
//   writes N, replies N   the controller's counts
//   telegrams N        telegrams handled so far
//   wait N COUNT       until COUNT telegrams are handled
//   wait-bytes N C     until C reply bytes are written (or lost)
//   quiet N COUNT      until COUNT telegrams are handled and every reply
//                      is on the line (or lost)
//   resets N SS        reset telegrams station SS received
//   bytes N            reply bytes written to the line (or lost) so far
//   line N             a raw line on comN
//   send N MS HEX      the far end sends HEX (bytes), MS ms later; with 0
//                      the reply comes once they are on the line
//   receive N C MS     "ok HEX": up to C bytes the port sent, waiting at
//                      most MS ms
//   reset N            the line fresh: nothing queued, no send pending
//
// The terminals are left as they are made: what makes Wine take them as
// serial ports the driver can configure is done inside Wine's processes by
// pty_port_preload.c (scripts/wine-port-run.sh says why).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.h"
#include "peer_hex.h"
#include "pty_pair.h"
#include "r2600sim/simulator.h"

namespace {

using r2600sim::Simulator;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

bool ParseNumber(std::string_view text, int base, uint64_t* value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, *value, base);
  return !text.empty() && ec == std::errc() && at == end;
}

using kavi::testing::peer::Hex;
using kavi::testing::peer::ParseHex;

// A raw line: the far end's sends go out in the order asked, each no
// earlier than its delay, from one sender.
class Line {
 public:
  Line() : sender_([this] { SendQueued(); }) {}
  ~Line() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    sender_.join();
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool ok() const { return pair_.ok(); }
  const std::string& path() const { return pair_.path(); }

  // Returns once the bytes are on the line when there is no delay.
  void Send(Bytes bytes, std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = ++queuedCount_;
    queue_.push_back({Clock::now() + delay, std::move(bytes)});
    changed_.notify_all();
    if (delay.count() == 0) {
      changed_.wait(lock, [&] { return sentCount_ >= ticket || stopping_; });
    }
  }

  Bytes Receive(size_t count, int waitMs) {
    return pair_.Receive(count, waitMs);
  }

  void Reset() {
    std::unique_lock<std::mutex> lock(mutex_);
    sentCount_ += queue_.size();
    queue_.clear();
    changed_.wait(lock, [&] { return !sending_; });
    pair_.Reset();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    Bytes bytes;
  };

  void SendQueued() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const Clock::time_point due = queue_.front().due;
      if (Clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;  // the queue may have been cleared meanwhile
      }
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
      lock.unlock();
      pair_.Send(chunk.bytes);
      lock.lock();
      sending_ = false;
      ++sentCount_;
      changed_.notify_all();
    }
  }

  kavi::testing::PtyPair pair_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  uint64_t queuedCount_ = 0;
  uint64_t sentCount_ = 0;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread sender_;
};

// What lives on one COM port, with its link.
struct Port {
  std::string link;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<Line> line;

  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() {
    line.reset();
    sim.reset();
    if (!link.empty()) unlink(link.c_str());
  }
};

class Peer {
 public:
  explicit Peer(std::string dosdevices) : dosdevices_(std::move(dosdevices)) {}

  std::string Answer(const std::string& line);

 private:
  std::string Start(const std::vector<std::string>& words);
  std::string StartLine(const std::string& com);
  std::string AnswerSim(Simulator& sim, const std::vector<std::string>& words,
                        const std::string& line);
  std::string AnswerLine(Line& line, const std::vector<std::string>& words,
                         const std::string& request);

  std::string dosdevices_;
  std::map<std::string, std::unique_ptr<Port>> ports_;
};

std::string Peer::Start(const std::vector<std::string>& words) {
  ports_.erase(words[1]);
  const std::vector<std::string_view> args(words.begin() + 2, words.end());
  r2600sim::AppOptions app;
  std::string error;
  if (r2600sim::ParseOptions(args, &app, &error) !=
      r2600sim::ParseResult::kRun) {
    return "error " + (error.empty() ? std::string("not a run") : error);
  }
  app.simulator.link = dosdevices_ + "/com" + words[1];
  auto sim = std::make_unique<Simulator>(app.simulator);
  for (const uint8_t station : sim->controller().Stations()) {
    for (const auto& [index, value] : app.presets) {
      sim->controller().SetValue(station, index, value);
    }
  }
  if (!sim->Start(&error)) return "error " + error;
  const std::string port = sim->Port();
  auto entry = std::make_unique<Port>();
  entry->sim = std::move(sim);
  ports_[words[1]] = std::move(entry);
  return "ok " + port;
}

std::string Peer::StartLine(const std::string& com) {
  ports_.erase(com);
  auto entry = std::make_unique<Port>();
  entry->line = std::make_unique<Line>();
  if (!entry->line->ok()) return "error no pseudo-terminal";
  const std::string link = dosdevices_ + "/com" + com;
  unlink(link.c_str());
  if (symlink(entry->line->path().c_str(), link.c_str()) != 0) {
    return "error " + link + ": " + std::strerror(errno);
  }
  entry->link = link;
  const std::string path = entry->line->path();
  ports_[com] = std::move(entry);
  return "ok " + path;
}

std::string Peer::AnswerSim(Simulator& sim,
                            const std::vector<std::string>& words,
                            const std::string& line) {
  const std::string& op = words[0];
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  if (op == "get" && words.size() == 4 && ParseNumber(words[2], 16, &a) &&
      ParseNumber(words[3], 16, &b) && a <= 0xFF && b <= 0xFF) {
    const auto value = sim.controller().Value(static_cast<uint8_t>(a),
                                              static_cast<uint8_t>(b));
    return value ? "ok " + std::to_string(*value) : "error no such value";
  }
  if (op == "set" && words.size() == 5 && ParseNumber(words[2], 16, &a) &&
      ParseNumber(words[3], 16, &b) && ParseNumber(words[4], 10, &c) &&
      a <= 0xFF && b <= 0xFF && c <= 0xFFFFFFFF) {
    return sim.controller().SetValue(static_cast<uint8_t>(a),
                                     static_cast<uint8_t>(b),
                                     static_cast<uint32_t>(c))
               ? "ok"
               : "error no such value";
  }
  if (op == "script" && words.size() == 3) {
    std::vector<r2600sim::FaultStep> steps;
    std::string error;
    if (!r2600sim::ParseFaultScript(words[2], &steps, &error)) {
      return "error " + error;
    }
    sim.faults().SetScript(std::move(steps));
    return "ok";
  }
  if (op == "count" && words.size() == 3) {
    const auto kind = r2600sim::FaultFromName(words[2]);
    if (!kind) return "error no fault " + words[2];
    return "ok " + std::to_string(sim.faults().Count(*kind));
  }
  if (op == "cycle" && words.size() == 3 && ParseNumber(words[2], 16, &a) &&
      a <= 0xFF) {
    const auto cycle = sim.controller().Cycle(static_cast<uint8_t>(a));
    if (!cycle) return "error no such station";
    return "ok " + std::to_string(cycle->actual) + " " +
           std::to_string(cycle->setpoint) + " " +
           std::to_string(cycle->output) + " " +
           std::to_string(cycle->deviation);
  }
  if (op == "status" && words.size() == 3 && ParseNumber(words[2], 16, &a) &&
      a <= 0xFF) {
    const auto status =
        sim.controller().EquipmentStatus(static_cast<uint8_t>(a));
    return status ? "ok " + std::to_string(*status) : "error no such station";
  }
  if (op == "advance" && words.size() == 3 && ParseNumber(words[2], 10, &a) &&
      a <= 86'400'000) {
    sim.controller().Advance(std::chrono::milliseconds(a));
    return "ok";
  }
  if (op == "raise" && words.size() == 4 && ParseNumber(words[2], 16, &a) &&
      ParseNumber(words[3], 16, &b) && a <= 0xFF && b <= 0xFF) {
    return sim.controller().RaiseEquipmentFault(static_cast<uint8_t>(a),
                                                static_cast<uint8_t>(b))
               ? "ok"
               : "error no such station";
  }
  if (op == "service" && words.size() == 3 && ParseNumber(words[2], 10, &a) &&
      a <= 1) {
    sim.controller().SetServiceRequest(a == 1);
    return "ok";
  }
  if (op == "writes" && words.size() == 2) {
    return "ok " + std::to_string(sim.controller().Counters().writes);
  }
  if (op == "replies" && words.size() == 2) {
    return "ok " + std::to_string(sim.controller().Counters().replies);
  }
  if (op == "script-left" && words.size() == 2) {
    return "ok " + std::to_string(sim.faults().ScriptLeft());
  }
  if (op == "total" && words.size() == 2) {
    return "ok " + std::to_string(sim.faults().Total());
  }
  if (op == "probability" && words.size() == 4) {
    const auto kind = r2600sim::FaultFromName(words[2]);
    if (!kind) return "error no fault " + words[2];
    double p = -1;
    const char* end = words[3].data() + words[3].size();
    const auto [at, ec] = std::from_chars(words[3].data(), end, p);
    if (ec != std::errc() || at != end ||
        !sim.faults().SetProbability(*kind, p)) {
      return "error bad probability " + words[3];
    }
    return "ok";
  }
  if (op == "telegrams" && words.size() == 2) {
    return "ok " + std::to_string(sim.Telegrams());
  }
  if (op == "wait" && words.size() == 3 && ParseNumber(words[2], 10, &a)) {
    return sim.WaitForTelegrams(a) ? "ok"
                                   : "error simulator stopped at " +
                                         std::to_string(sim.Telegrams());
  }
  if (op == "wait-bytes" && words.size() == 3 &&
      ParseNumber(words[2], 10, &a)) {
    return sim.WaitUntil([a](const r2600sim::TransportCounters& counters) {
      return counters.bytes_out + counters.bytes_lost >= a;
    })
               ? "ok"
               : "error simulator stopped";
  }
  if (op == "quiet" && words.size() == 3 && ParseNumber(words[2], 10, &a)) {
    return sim.WaitForQuiet(a) ? "ok" : "error simulator stopped";
  }
  if (op == "bytes" && words.size() == 2) {
    const r2600sim::TransportCounters counters = sim.Counters();
    return "ok " + std::to_string(counters.bytes_out + counters.bytes_lost);
  }
  if (op == "resets" && words.size() == 3 && ParseNumber(words[2], 16, &a) &&
      a <= 0xFF) {
    return "ok " +
           std::to_string(sim.controller().Resets(static_cast<uint8_t>(a)));
  }
  return "error bad request: " + line;
}

std::string Peer::AnswerLine(Line& line, const std::vector<std::string>& words,
                             const std::string& request) {
  const std::string& op = words[0];
  uint64_t a = 0;
  uint64_t b = 0;
  if (op == "send" && words.size() == 4 && ParseNumber(words[2], 10, &a) &&
      a <= 600000) {
    Bytes bytes;
    if (!ParseHex(words[3], &bytes)) return "error bad bytes " + words[3];
    line.Send(std::move(bytes), std::chrono::milliseconds(a));
    return "ok";
  }
  if (op == "receive" && words.size() == 4 && ParseNumber(words[2], 10, &a) &&
      ParseNumber(words[3], 10, &b) && a <= 65536 && b <= 600000) {
    return "ok " + Hex(line.Receive(a, static_cast<int>(b)));
  }
  if (op == "reset" && words.size() == 2) {
    line.Reset();
    return "ok";
  }
  return "error bad request: " + request;
}

std::string Peer::Answer(const std::string& line) {
  std::istringstream split(line);
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty()) return "error empty request";
  if (words.size() < 2) return "error no port number";
  const std::string& op = words[0];
  if (op == "start") return Start(words);
  if (op == "line" && words.size() == 2) return StartLine(words[1]);

  const auto found = ports_.find(words[1]);
  if (found == ports_.end()) return "error nothing on com" + words[1];
  if (op == "stop" && words.size() == 2) {
    ports_.erase(found);
    return "ok";
  }
  Port& port = *found->second;
  if (port.sim) return AnswerSim(*port.sim, words, line);
  return AnswerLine(*port.line, words, line);
}

int Listen(const std::string& portFile) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    std::perror("kaviros_wine_peer: listen");
    return -1;
  }
  // Whole under another name first, so that the reader never sees half.
  const std::string partial = portFile + ".partial";
  FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return -1;
  std::fprintf(file, "%u\n", ntohs(address.sin_port));
  std::fclose(file);
  if (std::rename(partial.c_str(), portFile.c_str()) != 0) return -1;
  return listener;
}

void Serve(Peer& peer, int listener) {
  int client = -1;
  std::string pending;
  for (;;) {
    pollfd waiters[3] = {
        {STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
    if (poll(waiters, client >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waiters[0].revents != 0) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;  // the runner is done
    }
    if ((waiters[1].revents & POLLIN) != 0) {
      const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        if (client >= 0) close(client);
        client = accepted;
        pending.clear();
      }
      continue;
    }
    if (client < 0 || waiters[2].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) {
      close(client);
      client = -1;
      continue;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string reply = peer.Answer(line) + "\n";
      if (send(client, reply.data(), reply.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(reply.size())) {
        close(client);
        client = -1;
        break;
      }
    }
  }
  if (client >= 0) close(client);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dosdevices;
  std::string portFile;
  std::vector<std::string> starts;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dosdevices") == 0) {
      dosdevices = argv[i + 1];
    } else if (std::strcmp(argv[i], "--port-file") == 0) {
      portFile = argv[i + 1];
    } else if (std::strcmp(argv[i], "--start") == 0) {
      starts.emplace_back(argv[i + 1]);
    } else {
      dosdevices.clear();
      break;
    }
  }
  if (dosdevices.empty() || portFile.empty() || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: %s --dosdevices DIR --port-file FILE "
                 "[--start \"N ARGS\"]...\n",
                 argv[0]);
    return 2;
  }
  Peer peer(dosdevices);
  for (const std::string& start : starts) {
    const std::string reply = peer.Answer("start " + start);
    if (reply.rfind("ok", 0) != 0) {
      std::fprintf(stderr, "kaviros_wine_peer: %s\n", reply.c_str());
      return 1;
    }
  }
  const int listener = Listen(portFile);
  if (listener < 0) return 1;
  Serve(peer, listener);
  close(listener);
  return 0;
}

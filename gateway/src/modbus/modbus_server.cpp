/*
 * Runs a single-threaded Modbus TCP server on epoll, using libmodbus only to parse and build
 * frames. Run waits on the listening socket, an eventfd and every client socket. Accept admits
 * clients by the allow list and the connection limit, and Serve checks rate credit and the MBAP
 * header before Handle passes a whole request to the read or write handler. A deferred write
 * leaves its connection holding a ticket. Finish, called from another thread, queues the answer
 * and signals the eventfd, and Finished replies on the server thread. more_ lists connections that
 * may still have requests buffered, since edge-triggered epoll will not report them again.
 */
#include "modbus/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "plant/modbus_section.h"

namespace gateway::modbus {
namespace {

using Clock = std::chrono::steady_clock;

// Transaction id, protocol id and length take 2 bytes each, then 1 byte of unit id.
constexpr size_t kMbapBytes = 7;  // transaction, protocol, length, unit
// A client's pipelined requests are served a few at a time, so that one
// client's flood waits for the others' turns.
constexpr int kRequestsPerTurn = 4;

uint16_t Word(const uint8_t* bytes) {
  // Modbus words are big-endian: bytes 0x12 0x34 give 0x1234.
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The peer's address as IPv6 maps it, and as people write it.
std::string PeerOf(int fd, std::array<uint8_t, 16>& address) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  address.fill(0);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    return "?";
  }
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    address[10] = address[11] = 0xFF;
    std::memcpy(&address[12], &v4.sin_addr, 4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
  std::memcpy(address.data(), &v6.sin6_addr, 16);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  port = ntohs(v6.sin6_port);
  // Appended, not concatenated: g++ 12 at -O3 sees a false overlap in
  // "[" + std::string(...).
  return std::string("[").append(text).append("]:").append(
      std::to_string(port));
}

}  // namespace

// One client: its socket, the libmodbus context that frames its messages, its rate credit and a
// deferred write. The connection owns both the socket and the context, and the destructor releases
// them.
struct ModbusServer::Connection {
  int fd = -1;
  modbus_t* context = nullptr;
  std::string peer;
  Clock::time_point last;  // of the last request, or the accept
  // Requests it may send now (at most kBurstRequests), earned at
  // kRequestsPerSecond; without one, its requests wait until `resume`.
  double credit = kBurstRequests;
  Clock::time_point credited;
  std::optional<Clock::time_point> resume;
  // A write whose reply waits, and its request.
  std::optional<uint64_t> ticket;
  std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
  int length = 0;
  uint16_t start = 0;
  uint16_t count = 0;

  ~Connection() {
    if (context != nullptr) {
      modbus_set_socket(context, -1);
      modbus_free(context);
    }
    if (fd >= 0) close(fd);
  }
};

ModbusServer::ModbusServer(ModbusConfig config, Handlers handlers)
    : config_(std::move(config)), handlers_(std::move(handlers)) {}

// The epoll and eventfd descriptors outlive Stop because Finish writes to wake_.
ModbusServer::~ModbusServer() {
  Stop();
  // Kept open until now: a line may still finish a write after Stop.
  for (int* fd : {&epoll_, &wake_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool ModbusServer::Start(std::string& error) {
  const std::string where =
      "Modbus TCP on " + config_.host + ":" + std::to_string(config_.port);
  // This context is only used to listen and accept; each client gets a context of its own.
  modbus_t* listener = modbus_new_tcp_pi(config_.host.c_str(),
                                         std::to_string(config_.port).c_str());
  if (listener == nullptr) {
    error = where + ": " + modbus_strerror(errno);
    return false;
  }
  listener_ = listener;
  listenFd_ = modbus_tcp_pi_listen(listener, 64);
  if (listenFd_ < 0) {
    error = "cannot listen for " + where + ": " + modbus_strerror(errno);
    return false;
  }
  // Non-blocking, so Accept's loop ends once the backlog is empty.
  fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    error = where + ": " + std::strerror(errno);
    return false;
  }
  epoll_event in{};
  in.events = EPOLLIN;
  in.data.fd = listenFd_;
  // The listener and the eventfd are level-triggered; clients are added edge-triggered in Accept.
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &in);
  in.data.fd = wake_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &in);
  thread_ = std::thread([this] { Run(); });
  Log(Level::kInfo, where + ", unit id " + std::to_string(config_.unitId));
  return true;
}

void ModbusServer::Stop() {
  if (thread_.joinable()) {
    // The eventfd write wakes epoll_wait so that Run sees stop_ and returns before the join.
    stop_ = true;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  // These are cleared only after the join, so no server thread touches them meanwhile.
  connections_.clear();
  waiting_.clear();
  if (listener_ != nullptr) {
    modbus_t* listener = static_cast<modbus_t*>(listener_);
    modbus_set_socket(listener, -1);
    modbus_free(listener);
    listener_ = nullptr;
  }
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

// Callable from any thread: the answer is queued under finishedMutex_ and the eventfd wakes Run,
// which replies in Finished.
void ModbusServer::Finish(uint64_t ticket, uint8_t exception) {
  {
    std::lock_guard lock(finishedMutex_);
    finished_.emplace_back(ticket, exception);
  }
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

ModbusServer::Counts ModbusServer::Counted() const {
  std::lock_guard lock(countMutex_);
  return counts_;
}

void ModbusServer::Count(int function, int exception) {
  std::lock_guard lock(countMutex_);
  ++counts_.requests[{function, exception}];
}

void ModbusServer::Run() {
  const auto idle = std::chrono::seconds(config_.idleS);
  std::array<epoll_event, 64> events{};
  while (!stop_) {
    // The next idle connection's end or paced request, unless requests
    // are left to serve.
    int timeout = 0;
    // With requests left in more_, the timeout stays 0 so epoll only polls.
    if (more_.empty()) {
      Clock::time_point next = Clock::time_point::max();
      for (const auto& [fd, c] : connections_) {
        // A connection waiting for a write result is never closed as idle.
        if (!c->ticket) next = std::min(next, c->last + idle);
        if (c->resume) next = std::min(next, *c->resume);
      }
      // The timeout is -1 (no deadline) when nothing is pending; otherwise it is rounded up to
      // whole milliseconds and kept within 0 to 60000. For example, a deadline 2.3 ms away gives
      // 3.
      timeout = next == Clock::time_point::max()
                    ? -1
                    : static_cast<int>(std::clamp<int64_t>(
                          std::chrono::ceil<std::chrono::milliseconds>(
                              next - Clock::now())
                              .count(),
                          0, 60000));
    }
    const int n = epoll_wait(epoll_, events.data(),
                             static_cast<int>(events.size()), timeout);
    // An interrupted wait just loops; any other error ends the thread.
    if (n < 0 && errno != EINTR) {
      Log(Level::kError, std::string("Modbus TCP: ") + std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == listenFd_) {
        Accept();
      } else if (fd == wake_) {
        uint64_t count = 0;
        (void)!read(wake_, &count, sizeof count);
        Finished();
      } else if (const auto found = connections_.find(fd);
                 found != connections_.end()) {
        // A hangup without an error goes to Serve, where recv returning 0 closes the connection.
        if (events[static_cast<size_t>(i)].events & EPOLLERR) {
          Close(fd);
        } else {
          Serve(*found->second);
        }
      }
    }
    // Connections whose paced wait is over are served this round.
    const auto paced = Clock::now();
    for (const auto& [fd, c] : connections_) {
      if (c->resume && *c->resume <= paced) {
        c->resume.reset();
        more_.push_back(fd);
      }
    }
    // Swapped out first, so a Serve here can queue the fd again for the next round.
    std::vector<int> more;
    more.swap(more_);
    for (const int fd : more) {
      if (const auto found = connections_.find(fd);
          found != connections_.end()) {
        Serve(*found->second);
      }
    }
    const auto now = Clock::now();
    std::vector<int> idleOnes;
    for (const auto& [fd, c] : connections_) {
      if (!c->ticket && now - c->last >= idle) idleOnes.push_back(fd);
    }
    for (const int fd : idleOnes) {
      Log(Level::kDebug,
          "Modbus TCP: " + connections_[fd]->peer + " idle; closed");
      Close(fd);
    }
  }
}

void ModbusServer::Accept() {
  modbus_t* listener = static_cast<modbus_t*>(listener_);
  while (true) {
    int s = listenFd_;
    const int fd = modbus_tcp_pi_accept(listener, &s);
    // Accept left the client's socket in the listener's context; resetting it keeps that context
    // tied to no client.
    modbus_set_socket(listener, -1);
    if (fd < 0) return;  // none left (EAGAIN), or the client gave up
    std::array<uint8_t, 16> address{};
    const std::string peer = PeerOf(fd, address);
    // An empty allow list admits every address.
    const bool allowed =
        config_.allow.empty() ||
        std::any_of(config_.allow.begin(), config_.allow.end(),
                    [&](const Subnet& s) { return InSubnet(s, address); });
    const bool room =
        connections_.size() < static_cast<size_t>(config_.maxConnections);
    if (!allowed || !room) {
      Log(Level::kWarning,
          "Modbus TCP: " + peer + " refused: " +
              (allowed ? std::to_string(config_.maxConnections) +
                             " connections are open"
                       : std::string("not in 'allow'")));
      close(fd);
      std::lock_guard lock(countMutex_);
      ++counts_.refused;
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = peer;
    c->last = Clock::now();
    c->credited = c->last;
    // Every socket call of libmodbus on it returns at once: a client that
    // stops sending or taking replies never holds this thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // This context only frames messages on this client's fd.
    c->context = modbus_new_tcp_pi(config_.host.c_str(),
                                   std::to_string(config_.port).c_str());
    if (c->context == nullptr) {
      close(fd);
      c->fd = -1;
      continue;
    }
    modbus_set_socket(c->context, fd);
    // A request is handed to libmodbus only once it has arrived whole, so
    // a wait for more of it means its header lied: give up at once.
    modbus_set_byte_timeout(c->context, 0, 1000);
    modbus_set_indication_timeout(c->context, 0, 1000);
    epoll_event in{};
    // Edge-triggered: new data is reported once, so Serve must drain what it can or queue the fd
    // in more_.
    in.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
    in.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &in);
    connections_[fd] = std::move(c);
    std::lock_guard lock(countMutex_);
    counts_.open = static_cast<int>(connections_.size());
  }
}

// At most kRequestsPerTurn requests are served per call. If that many were handled, the fd goes to
// more_ for the next round.
void ModbusServer::Serve(Connection& c) {
  const int fd = c.fd;
  for (int turn = 0; turn < kRequestsPerTurn; ++turn) {
    // A connection handles one request at a time, so its next request waits while a write is
    // pending.
    if (c.ticket || c.resume) return;  // the rest waits for its turn
    const auto now = Clock::now();
    // A token bucket: credit grows at kRequestsPerSecond up to kBurstRequests. With credit 0.5,
    // the next request waits 0.5 / kRequestsPerSecond seconds.
    c.credit = std::min(
        kBurstRequests,
        c.credit + std::chrono::duration<double>(now - c.credited).count() *
                       kRequestsPerSecond);
    c.credited = now;
    if (c.credit < 1) {
      // A flood costs its client time, not the door's: its next request
      // waits until it has earned it.
      c.resume = now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>((1 - c.credit) /
                                                         kRequestsPerSecond));
      return;
    }
    std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> head{};
    // A peek leaves the bytes for modbus_receive; this only checks that a whole frame is there.
    const ssize_t got =
        recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(fd);  // the client left
      return;
    }
    if (got < static_cast<ssize_t>(kMbapBytes)) return;  // more to come
    // The header says how long the request is; libmodbus reads by the
    // function instead, so a header that disagrees is refused here.
    const uint16_t protocol = Word(&head[2]);
    const uint16_t length = Word(&head[4]);
    // The length field counts the unit id and the PDU: at least 2 bytes (unit and function), and
    // at most what fits after the 6 bytes ahead of it.
    if (protocol != 0 || length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
      Log(Level::kWarning, "Modbus TCP: " + c.peer +
                               " sent a malformed header; connection closed");
      Close(fd);
      return;
    }
    // The frame is 6 header bytes plus `length`; a read request with length 6 needs 12 bytes.
    if (got < 6 + length) return;  // the rest comes with the next edge
    // Credit is spent only on a request that has arrived whole.
    c.credit -= 1;
    if (!Handle(c)) {
      Close(fd);
      return;
    }
  }
  more_.push_back(fd);
}

bool ModbusServer::Handle(Connection& c) {
  std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
  const int length = modbus_receive(c.context, query.data());
  // The length libmodbus read must match the header's, or the stream is out of step.
  if (length < static_cast<int>(kMbapBytes) + 1 ||
      Word(&query[4]) != length - 6) {
    Log(Level::kWarning, "Modbus TCP: " + c.peer +
                             " sent a malformed request; connection closed");
    return false;
  }
  c.last = Clock::now();
  const int unit = query[6];
  const int function = query[7];
  const uint8_t* pdu = &query[8];
  const int data = length - 8;  // bytes after the function code
  std::array<uint16_t, MODBUS_MAX_READ_REGISTERS> words{};
  // A request for another unit id gets the gateway exception from kTargetFailed and keeps the
  // connection.
  if (unit != config_.unitId) {
    return Reply(c, query.data(), length, function, kTargetFailed, 0, 0,
                 nullptr);
  }
  switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: {
      const uint16_t start = Word(pdu);
      const uint16_t count = Word(pdu + 2);
      // A count outside 1..MODBUS_MAX_READ_REGISTERS is refused before the handler runs.
      if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
        return Reply(c, query.data(), length, function, kIllegalValue, 0, 0,
                     nullptr);
      }
      const uint8_t exception = handlers_.read(start, count, words.data());
      return Reply(c, query.data(), length, function, exception, start, count,
                   words.data());
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
      const uint16_t start = Word(pdu);
      uint16_t count = 1;
      if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        words[0] = Word(pdu + 2);
      } else {
        count = Word(pdu + 2);
        // The byte count must be twice the register count and the data must hold exactly those
        // bytes. For count 3, the byte count is 6 and the data is 5 + 6 = 11 bytes.
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS ||
            pdu[4] != count * 2 || data != 5 + count * 2) {
          return Reply(c, query.data(), length, function, kIllegalValue, 0, 0,
                       nullptr);
        }
        for (size_t i = 0; i < count; ++i) words[i] = Word(pdu + 5 + 2 * i);
      }
      // Tickets only increase, so each write has its own.
      const uint64_t ticket = ++tickets_;
      const Answer answer =
          handlers_.write(start, words.data(), count, ticket, c.peer);
      if (!answer.deferred) {
        return Reply(c, query.data(), length, function, answer.exception, start,
                     count, words.data());
      }
      // For a deferred write, the request is copied so that Finished can build the reply later;
      // the connection reads nothing more until then.
      c.ticket = ticket;
      c.query = query;
      c.length = length;
      c.start = start;
      c.count = count;
      waiting_[ticket] = c.fd;
      return true;
    }
    default:
      return Reply(c, query.data(), length, function, kIllegalFunction, 0, 0,
                   nullptr);
  }
}

bool ModbusServer::Reply(Connection& c, const uint8_t* query, int length,
                         int function, uint8_t exception, uint16_t start,
                         uint16_t count, uint16_t* words) {
  // Every answer is counted by function and exception code, including those that fail to send.
  Count(function, exception);
  if (exception != 0) {
    return modbus_reply_exception(c.context, query, exception) > 0;
  }
  // libmodbus answers from a mapping: one laid over exactly the registers
  // asked for (a write's reply echoes them).
  modbus_mapping_t mapping{};
  if (function == MODBUS_FC_READ_INPUT_REGISTERS) {
    mapping.start_input_registers = start;
    mapping.nb_input_registers = count;
    mapping.tab_input_registers = words;
  } else {
    mapping.start_registers = start;
    mapping.nb_registers = count;
    mapping.tab_registers = words;
  }
  return modbus_reply(c.context, query, length, &mapping) > 0;
}

void ModbusServer::Finished() {
  std::vector<std::pair<uint64_t, uint8_t>> finished;
  {
    std::lock_guard lock(finishedMutex_);
    finished.swap(finished_);
  }
  for (const auto& [ticket, exception] : finished) {
    const auto waiting = waiting_.find(ticket);
    // No waiting entry means the write was already answered or its connection was closed.
    if (waiting == waiting_.end()) continue;  // answered at once, or gone
    const int fd = waiting->second;
    waiting_.erase(waiting);
    Connection& c = *connections_.at(fd);
    c.ticket.reset();
    c.last = Clock::now();
    // For a write, libmodbus stores the request's values into the mapping while building the echo;
    // scratch gives it registers to store into.
    std::array<uint16_t, MODBUS_MAX_WRITE_REGISTERS> scratch{};
    const int function = c.query[7];
    if (!Reply(c, c.query.data(), c.length, function, exception, c.start,
               c.count, scratch.data())) {
      Close(fd);
      continue;
    }
    // Requests that came while the write waited arrived without an edge
    // of their own.
    more_.push_back(fd);
  }
}

void ModbusServer::Close(int fd) {
  const auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  // Dropping the ticket makes a later Finish for it find no waiting entry, so it is ignored.
  if (found->second->ticket) waiting_.erase(*found->second->ticket);
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  connections_.erase(found);
  // The fd may be reused by the next accept, so it must not stay queued.
  std::erase(more_, fd);
  std::lock_guard lock(countMutex_);
  counts_.open = static_cast<int>(connections_.size());
}

}  // namespace gateway::modbus

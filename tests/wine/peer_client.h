// The Windows side's connection to kaviros_wine_peer, whose TCP port
// scripts/wine-port-run.sh puts in KAVIROS_WINE_PEER: one request line, one
// reply line. Include after winsock2.h; link ws2_32.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace kaviros::wine {

// One connection for the whole process, opened on first use. Ask holds the mutex for a full
// request and reply, so threads never read each other's replies.
class PeerClient {
 public:
  static PeerClient& Get() {
    static PeerClient peer;
    return peer;
  }

  // The reply after "ok", or nothing with the test failed.
  std::optional<std::string> Ask(const std::string& request) {
    std::lock_guard lock(mutex_);
    // A failed connection leaves socket_ invalid, so every Ask fails the test with this hint.
    if (socket_ == INVALID_SOCKET) {
      ADD_FAILURE() << "no peer for the COM ports: run through "
                       "scripts/wine-port-run.sh";
      return std::nullopt;
    }
    const std::string line = request + "\n";
    std::string reply;
    if (!SendAll(line) || !ReceiveLine(reply)) {
      ADD_FAILURE() << "the peer went away at: " << request;
      return std::nullopt;
    }
    // A bare "ok" gives an empty string and "ok 1A2B" gives "1A2B"; any other reply fails the
    // test.
    if (reply == "ok") return std::string();
    if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
    ADD_FAILURE() << request << ": " << reply;
    return std::nullopt;
  }

 private:
  PeerClient() {
    const char* port = std::getenv("KAVIROS_WINE_PEER");
    WSADATA data;
    if (port == nullptr || WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // atoi returns 0 for a non-numeric value; connect then fails and the socket is closed.
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ != INVALID_SOCKET &&
        connect(socket_, reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
      closesocket(socket_);
      socket_ = INVALID_SOCKET;
    }
  }

  bool SendAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const int n = send(socket_, text.data() + done,
                         static_cast<int>(text.size() - done), 0);
      // send may take only part of the text, so the loop sends the rest until all of it is out or
      // an error occurs.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool ReceiveLine(std::string& line) {
    for (;;) {
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        line = pending_.substr(0, end);
        // Bytes after the newline stay in pending_ for the next call, because one recv can bring
        // more than one line.
        pending_.erase(0, end + 1);
        return true;
      }
      char buffer[4096];
      const int n = recv(socket_, buffer, sizeof buffer, 0);
      // Zero means the peer closed the connection; a partial line left in pending_ is then never
      // returned.
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  std::mutex mutex_;
  SOCKET socket_ = INVALID_SOCKET;
  std::string pending_;
};

}  // namespace kaviros::wine

// Under Wine: the ports are COM devices linked to pseudo-terminals, whose
// far ends the Linux peer drives (scripts/wine-port-run.sh starts it and
// names its TCP port in the environment).
// Winsock's header has to come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line_rig.h"
#include "peer_client.h"
#include "peer_hex.h"

namespace kavi::testing {
namespace {

// The system's handle table, as NtQuerySystemInformation reports it.
struct SystemHandleEntry {
  USHORT processId;
  USHORT creatorBackTraceIndex;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ULONG grantedAccess;
};
struct SystemHandles {
  ULONG count;
  SystemHandleEntry entries[1];
};
constexpr ULONG kSystemHandleInformation = 16;

extern "C" LONG WINAPI NtQuerySystemInformation(ULONG informationClass,
                                                PVOID information, ULONG length,
                                                PULONG needed);

// The lines are COM41 and COM42, made by the peer on first use.
constexpr int kFirstCom = 41;

// A reply that is no hex gives no bytes, which the case then sees as a
// short read.
Bytes FromHex(const std::string& text) {
  Bytes bytes;
  if (!peer::ParseHex(text, &bytes)) bytes.clear();
  return bytes;
}

class RemoteRig : public LineRig {
 public:
  RemoteRig() {
    ok_ = Peer().Ask(Request("line", 0)).has_value() &&
          Peer().Ask(Request("line", 1)).has_value();
  }

  bool ok() const { return ok_; }

  std::string PortName(int line) override {
    return "\\\\.\\COM" + std::to_string(kFirstCom + line);
  }
  std::string MissingPortName() override { return "\\\\.\\COM49"; }

  void Send(int line, const Bytes& bytes, int delayMs) override {
    Peer().Ask(Request("send", line) + " " + std::to_string(delayMs) + " " +
               peer::Hex(bytes));
  }

  Bytes Receive(int line, std::size_t count, int waitMs) override {
    return FromHex(Peer()
                       .Ask(Request("receive", line) + " " +
                            std::to_string(count) + " " +
                            std::to_string(waitMs))
                       .value_or(""));
  }

  void ResetLine(int line) override { Peer().Ask(Request("reset", line)); }

  bool HandleIsOpen(PortHandle handle) override {
    DWORD flags = 0;
    return handle != 0 &&
           GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(
                                    static_cast<int32_t>(handle))),
                                &flags);
  }

  int OpenHandleCount() override {
    std::vector<unsigned char> buffer(1 << 22);
    ULONG needed = 0;
    if (NtQuerySystemInformation(kSystemHandleInformation, buffer.data(),
                                 static_cast<ULONG>(buffer.size()),
                                 &needed) != 0) {
      return -1;
    }
    const auto* handles = reinterpret_cast<const SystemHandles*>(buffer.data());
    const auto self = static_cast<USHORT>(GetCurrentProcessId());
    int count = 0;
    for (ULONG i = 0; i < handles->count; ++i) {
      if (handles->entries[i].processId == self) ++count;
    }
    return count;
  }

 private:
  static kaviros::wine::PeerClient& Peer() {
    return kaviros::wine::PeerClient::Get();
  }
  static std::string Request(const char* op, int line) {
    return std::string(op) + " " + std::to_string(kFirstCom + line);
  }

  bool ok_ = false;
};

}  // namespace

LineRig& Rig() {
  static RemoteRig rig;
  EXPECT_TRUE(rig.ok())
      << "run through scripts/wine-port-run.sh, which provides the COM "
         "ports' far ends";
  return rig;
}

}  // namespace kavi::testing

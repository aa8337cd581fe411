// Winsock's header has to come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "remote_sim.h"

#include <cstdio>

#include "peer_client.h"

namespace kaviros::wine {
namespace {

// Formats the low byte of `value` as two uppercase hex digits, e.g. 1 gives "01" and 0x1F0 gives
// "F0", because the peer reads station and index as hexadecimal; the four-char buffer holds two
// digits plus the terminator.
std::string Hex2(int value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

}  // namespace

std::string ComName(int com) { return "COM" + std::to_string(com); }

// The start request already names the port, so it goes straight to the peer rather than through
// Ask, which would insert the port a second time; started_ only records whether the peer answered
// "ok".
Sim::Sim(int com, const std::string& options) : com_(com) {
  started_ = PeerClient::Get()
                 .Ask("start " + std::to_string(com) + " " + options)
                 .has_value();
}

Sim::~Sim() { Stop(); }

// Clearing started_ makes any later Stop, including the destructor's, send nothing.
void Sim::Stop() {
  if (started_) Ask("stop");
  started_ = false;
}

// Every peer request names its port as the second word, so com_ is spliced in after the first
// word: on COM51 "get 01 10" becomes "get 51 01 10", and a one-word "telegrams" becomes "telegrams
// 51".
std::optional<std::string> Sim::Ask(const std::string& request) {
  const auto space = request.find(' ');
  const std::string line = space == std::string::npos
                               ? request + " " + std::to_string(com_)
                               : request.substr(0, space) + " " +
                                     std::to_string(com_) +
                                     request.substr(space);
  return PeerClient::Get().Ask(line);
}

// A failed request and an empty reply both give 0; a reply that is not a decimal number makes
// std::stoull throw.
uint64_t Sim::Number(const std::string& request) {
  const std::string number = Ask(request).value_or("");
  return number.empty() ? 0 : std::stoull(number);
}

std::optional<uint32_t> Sim::Value(int station, int index) {
  const auto value = Ask("get " + Hex2(station) + " " + Hex2(index));
  if (!value) return std::nullopt;
  // std::stoul throws if the reply is not a decimal number.
  return static_cast<uint32_t>(std::stoul(*value));
}

bool Sim::SetValue(int station, int index, uint32_t value) {
  return Ask("set " + Hex2(station) + " " + Hex2(index) + " " +
             std::to_string(value))
      .has_value();
}

void Sim::Script(const std::string& faults) { Ask("script " + faults); }

uint64_t Sim::Count(const std::string& kind) { return Number("count " + kind); }

uint64_t Sim::Resets(int station) { return Number("resets " + Hex2(station)); }

bool Sim::WaitForTelegrams(uint64_t count) {
  return Ask("wait " + std::to_string(count)).has_value();
}

bool Sim::WaitForReplyBytes(uint64_t count) {
  return Ask("wait-bytes " + std::to_string(count)).has_value();
}

bool Sim::WaitForQuiet(uint64_t telegrams) {
  return Ask("quiet " + std::to_string(telegrams)).has_value();
}

}  // namespace kaviros::wine

// Simulated controllers behind COM ports under Wine: the Linux peer
// kaviros_wine_peer runs them at this program's request
// (scripts/wine-port-run.sh starts it); each serves a pseudo-terminal
// linked into the Wine prefix as its COM port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../e2e/rig.h"

namespace kaviros::wine {

using e2e::DataType;
using e2e::kBanner;
using e2e::LineRecord;
using e2e::Message;
using e2e::Messages;
using e2e::Msg32;
using e2e::Msg8;
using e2e::ReadRetry;
using e2e::Seq;
using e2e::TheDriver;
using e2e::WriteRetry;

// The COM ports the simulators serve: the first, and one to change to.
inline constexpr int kCom = 51;
inline constexpr int kSecondCom = 52;
// A COM port nobody serves.
inline constexpr int kMissingCom = 59;

// "COM51": the name a user gives.
std::string ComName(int com);

// One simulator on COM `com`, run by the peer with r2600-sim's options
// (e.g. "--stations 01,02 --freeze"); stopped when this goes. A failed
// request fails the test.
class Sim {
 public:
  Sim(int com, const std::string& options);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool started() const { return started_; }
  int com() const { return com_; }
  void Stop();

  // What the controller holds (SS, PP as the controller counts).
  std::optional<uint32_t> Value(int station, int index);
  bool SetValue(int station, int index, uint32_t value);
  // The faults of the next replies, in r2600-sim's script syntax.
  void Script(const std::string& faults);
  // Faults of `kind` ("silence", "flip", ...) injected so far.
  uint64_t Count(const std::string& kind);
  uint64_t Resets(int station);
  // The waits end when the simulator got there (true) or stopped.
  bool WaitForTelegrams(uint64_t count);
  // Until `count` reply bytes went to the line.
  bool WaitForReplyBytes(uint64_t count);
  // Until `telegrams` are handled and every reply is on the line.
  bool WaitForQuiet(uint64_t telegrams);

  // Any other request of the peer's, e.g. Ask("cycle 01"): the reply
  // after "ok", or nothing.
  std::optional<std::string> Ask(const std::string& request);
  // A request whose reply is a number; 0 when it failed.
  uint64_t Number(const std::string& request);

 private:
  int com_;
  bool started_ = false;
};

}  // namespace kaviros::wine

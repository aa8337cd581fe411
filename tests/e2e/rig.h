// The real driver, loaded by the host code or by the tool, on the port of
// a simulated controller: what every end-to-end case shares, whatever the
// rig. On Linux the simulator runs in this process on a pseudo-terminal
// (sim_local.cpp); under Wine a Linux peer runs it behind a COM port
// (sim_remote.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "melbax/driver.h"
#include "melbax/instance.h"
#include "process.h"
#include "r2600sim/controller.h"

#ifndef _WIN32
#include "r2600sim/simulator.h"
#endif

namespace melbax {

// Readable failures: a message prints as [level] "text".
void PrintTo(const Message& message, std::ostream* out);

}  // namespace melbax

namespace kaviros::e2e {

using melbax::DataType;
using melbax::Message;
using Messages = std::vector<Message>;

// The driver library of this build, loaded once per test program.
std::shared_ptr<melbax::Driver> TheDriver();

// The messages exactly as the driver logs them.
Message Msg8(std::string text);   // level 8 (the exchange)
Message Msg32(std::string text);  // level 32 (set-up, definitions)

// "KAVIR> Read() error reading reply, retry N" after the receiver's
// message: what one failed attempt of a read leaves.
Messages ReadRetry(const std::string& receiverMessage, int attempt);
Messages WriteRetry(const std::string& receiverMessage, int attempt);
Messages Seq(std::initializer_list<Messages> parts);

inline const std::string kBanner =
    "KAVIR> Gossen Metrawatt R2600/R2601 32bit driver installed Version 1.00";

// The read time-out of tests that make the driver wait for a silent or
// late controller: short, so that each silence costs little, and still long
// enough that a busy machine gets a good reply across in time.
inline constexpr uint32_t kShortTimeoutMs = 300;

// How a simulated controller starts.
struct SimSetup {
  std::vector<uint8_t> stations{0x01};
  bool frozen = true;  // values stay as set
  bool serviceRequest = false;
  std::vector<uint8_t> readOnly;  // parameter indexes writes are refused
  uint32_t baud = 0;              // 0: the driver's
  int turnaroundMs = 0;
  uint64_t seed = 0;  // of the random faults; 0: the simulator's

#ifndef _WIN32
  // The in-process simulator's options (concurrency cases start their own).
  operator r2600sim::SimulatorOptions() const;  // NOLINT: implicit on purpose
#endif
};

// A simulator whose process stands still, so that values stay as set.
SimSetup Frozen(std::vector<uint8_t> stations = {0x01});

// One simulated controller line, as the cases see it. Every call fails the
// test when the rig cannot answer. The waits have no deadline: they end
// when the simulator gets there (true) or stops (false).
class SimRig {
 public:
  virtual ~SimRig() = default;

  // The name the driver takes for this line's port.
  virtual std::string DriverPort() = 0;
  // The name a user gives for it ("/dev/pts/7", "COM51").
  virtual std::string UserPort() = 0;
  virtual void Stop() = 0;

  virtual std::optional<uint32_t> Value(uint8_t station, uint8_t index) = 0;
  virtual bool SetValue(uint8_t station, uint8_t index, uint32_t value) = 0;
  virtual std::optional<r2600sim::CycleValues> Cycle(uint8_t station) = 0;
  virtual std::optional<uint8_t> EquipmentStatus(uint8_t station) = 0;
  virtual bool RaiseEquipmentFault(uint8_t station, uint8_t bits) = 0;
  // Moves the running process on by `elapsed` at once, as if that much
  // time had passed (it goes on with the clock as well).
  virtual bool Advance(std::chrono::milliseconds elapsed) = 0;
  virtual void SetServiceRequest(bool on) = 0;
  virtual uint64_t Resets(uint8_t station) = 0;
  virtual uint64_t Writes() = 0;   // writes the controller took
  virtual uint64_t Replies() = 0;  // replies the controller gave

  // The faults of the next replies, e.g. "silence,ok" (the simulator's
  // script syntax); a typo fails the test.
  virtual void Script(const std::string& faults) = 0;
  virtual uint64_t ScriptLeft() = 0;
  // Each reply faulted with `kind` ("silence", "flip", ...) at random.
  virtual bool SetProbability(const std::string& kind, double p) = 0;
  virtual uint64_t FaultsTotal() = 0;

  virtual uint64_t Telegrams() = 0;
  virtual bool WaitForTelegrams(uint64_t count) = 0;
  // Until `count` reply bytes went to the line (or were lost).
  virtual bool WaitForReplyBytes(uint64_t count) = 0;
  // Until `telegrams` are handled and every reply is on the line.
  virtual bool WaitForQuiet(uint64_t telegrams) = 0;
};

// Starts a simulator on a line of its own (`line` 0 or 1: a test may use
// two at once). Fails the test and gives nothing when it cannot.
std::unique_ptr<SimRig> StartSim(const SimSetup& setup, int line = 0);

// The tool (melbax) of this build as its users run it on this rig, with
// the rig's driver.
Finished RunTool(std::vector<std::string> args);
// A port nobody serves, as a user names it, and what the tool says of it.
struct MissingPort {
  std::string name;
  std::string complaint;
};
MissingPort NoSuchPort();
// A driver library that is not there, as a user names it.
std::string NoSuchDriver();
// The lines of a program's output.
std::vector<std::string> Lines(const std::string& text);

// What the driver put on the line and read from it, in order, as
// "> 68 06 06 ..." (sent) and "< 68 08 ..." (received; "<" alone when
// nothing came).
class LineRecord {
 public:
  void Attach(melbax::Instance& instance);
  std::vector<std::string> Take();
  // Requests sent since Attach, taken or not.
  uint64_t RequestsSent() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  uint64_t sent_ = 0;
};

// One simulator and one driver instance started on its port, both ended
// by the fixture whatever the test's outcome.
class E2eTest : public ::testing::Test {
 protected:
  // Starts the simulator, then the instance with this read time-out. Use
  // with ASSERT_NO_FATAL_FAILURE.
  void Begin(const SimSetup& setup = Frozen(), uint32_t readTimeoutMs = 1000);
  void TearDown() override;

  SimRig& sim() { return *sim_; }
  melbax::Instance& instance() { return *instance_; }

  // Declares a variable; the test fails when the driver refuses.
  melbax::Variable Declare(const std::string& address, DataType type);

  // Telegrams on the line since the last call.
  std::vector<std::string> Line() { return line_.Take(); }

  // Waits until the simulator has handled every request the driver sent
  // and has written the replies, so that no late byte reaches a later
  // exchange of the test unpurged.
  void Settle();

  std::unique_ptr<SimRig> sim_;
  std::unique_ptr<melbax::Instance> instance_;
  LineRecord line_;
};

#ifdef _WIN32
// The folder of this program, where the tool and the driver are too.
std::string ProgramDirectory();
#else
// The in-process rig's own: for the cases that start simulators
// themselves (host concurrency).
std::vector<r2600sim::FaultStep> Script(const std::string& text);
// The name the driver takes for a simulator's terminal ("pts/7").
std::string DriverName(const r2600sim::Simulator& sim);
#endif

}  // namespace kaviros::e2e

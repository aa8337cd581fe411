// The in-process rig: the simulator in this process on a pseudo-terminal,
// the driver loaded as libkaviros.so, the tool the melbax program given
// that driver.
#include <utility>

#include "rig.h"

namespace kaviros::e2e {
namespace {

// Wraps an in-process r2600sim::Simulator. Most calls go straight to its controller or its fault
// state, and a non-fatal failure is recorded where starting or parsing fails.
class LocalSim : public SimRig {
 public:
  explicit LocalSim(const SimSetup& setup) : sim_(setup) {}

  // Reports the simulator's error text and returns whether it started, so StartSim can give null.
  bool Start() {
    std::string error;
    const bool started = sim_.Start(&error);
    EXPECT_TRUE(started) << error;
    return started;
  }

  // The terminal path goes through DriverName, which uses melbax::DriverPortName. UserPort gives
  // the path unchanged.
  std::string DriverPort() override { return DriverName(sim_); }
  std::string UserPort() override { return sim_.Port(); }
  void Stop() override { sim_.Stop(); }

  std::optional<uint32_t> Value(uint8_t station, uint8_t index) override {
    return controller().Value(station, index);
  }
  bool SetValue(uint8_t station, uint8_t index, uint32_t value) override {
    return controller().SetValue(station, index, value);
  }
  std::optional<r2600sim::CycleValues> Cycle(uint8_t station) override {
    return controller().Cycle(station);
  }
  std::optional<uint8_t> EquipmentStatus(uint8_t station) override {
    return controller().EquipmentStatus(station);
  }
  bool RaiseEquipmentFault(uint8_t station, uint8_t bits) override {
    return controller().RaiseEquipmentFault(station, bits);
  }
  // Always true, because the controller call returns nothing to check.
  bool Advance(std::chrono::milliseconds elapsed) override {
    controller().Advance(elapsed);
    return true;
  }
  void SetServiceRequest(bool on) override {
    controller().SetServiceRequest(on);
  }
  uint64_t Resets(uint8_t station) override {
    return controller().Resets(station);
  }
  uint64_t Writes() override { return controller().Counters().writes; }
  uint64_t Replies() override { return controller().Counters().replies; }

  void Script(const std::string& faults) override {
    // Qualified because the member Script hides the free function. On a parse error the failure is
    // recorded, and whatever steps were produced are set anyway.
    sim_.faults().SetScript(e2e::Script(faults));
  }
  uint64_t ScriptLeft() override { return sim_.faults().ScriptLeft(); }
  bool SetProbability(const std::string& kind, double p) override {
    const auto fault = r2600sim::FaultFromName(kind);
    EXPECT_TRUE(fault.has_value()) << "no fault " << kind;
    // An unknown kind fails the test and returns false without touching the fault settings.
    return fault && sim_.faults().SetProbability(*fault, p);
  }
  uint64_t FaultsTotal() override { return sim_.faults().Total(); }

  uint64_t Telegrams() override { return sim_.Telegrams(); }
  bool WaitForTelegrams(uint64_t count) override {
    return sim_.WaitForTelegrams(count);
  }
  bool WaitForReplyBytes(uint64_t count) override {
    // Lost bytes count with the sent ones, so a reply dropped by a fault still moves the count.
    // For example, 10 bytes out and 3 lost satisfy a count of 13.
    return sim_.WaitUntil([count](const r2600sim::TransportCounters& c) {
      return c.bytes_out + c.bytes_lost >= count;
    });
  }
  bool WaitForQuiet(uint64_t telegrams) override {
    return sim_.WaitForQuiet(telegrams);
  }

 private:
  r2600sim::Controller& controller() { return sim_.controller(); }

  r2600sim::Simulator sim_;
};

}  // namespace

// Copies the set-up into the simulator's options, and turnaroundMs becomes a duration. A seed of 0
// leaves the simulator's own seed.
SimSetup::operator r2600sim::SimulatorOptions() const {
  r2600sim::SimulatorOptions options;
  options.controller.stations = stations;
  options.controller.frozen = frozen;
  options.controller.service_request = serviceRequest;
  options.controller.read_only = readOnly;
  options.baud = baud;
  options.turnaround = std::chrono::milliseconds(turnaroundMs);
  if (seed != 0) options.faults.seed = seed;
  return options;
}

// The line number is unused here, because each call builds a separate simulator.
std::unique_ptr<SimRig> StartSim(const SimSetup& setup, int /*line*/) {
  auto sim = std::make_unique<LocalSim>(setup);
  if (!sim->Start()) return nullptr;
  return sim;
}

std::shared_ptr<melbax::Driver> TheDriver() {
  // Loaded once per program by a function-local static. A failed load records a failure and caches
  // null, so every later call returns null and Begin's ASSERT_NE stops the test.
  static std::shared_ptr<melbax::Driver> driver = [] {
    std::string error;
    auto loaded = melbax::Driver::Load(KAVIROS_E2E_DRIVER, error);
    if (!loaded) ADD_FAILURE() << "cannot load the driver: " << error;
    return loaded;
  }();
  return driver;
}

Finished RunTool(std::vector<std::string> args) {
  // The driver path reaches the tool through the KAVIROS_DRIVER environment variable.
  return RunProgram(MELBAX_PROGRAM, args,
                    {std::string("KAVIROS_DRIVER=") + KAVIROS_E2E_DRIVER});
}

MissingPort NoSuchPort() {
  return {"ttyNONE7",
          "could not open port ttyNONE7 (result 2): /dev/ttyNONE7 does not "
          "exist"};
}

std::string NoSuchDriver() { return "/nowhere/libkaviros.so"; }

std::vector<r2600sim::FaultStep> Script(const std::string& text) {
  std::vector<r2600sim::FaultStep> steps;
  std::string error;
  // The failure message quotes the script text with the parser's error.
  if (!r2600sim::ParseFaultScript(text, &steps, &error)) {
    ADD_FAILURE() << "fault script \"" << text << "\": " << error;
  }
  return steps;
}

std::string DriverName(const r2600sim::Simulator& sim) {
  std::string error;
  std::string name = melbax::DriverPortName(sim.Port(), error);
  // An empty name means the conversion failed. The failure is recorded, and the empty name is
  // still returned.
  if (name.empty()) ADD_FAILURE() << sim.Port() << ": " << error;
  return name;
}

}  // namespace kaviros::e2e

// The rigs under Wine: the driver is kaviros.dll beside this program, and
// so is the tool, melbax.exe; the simulators run in the Linux peer behind
// COM ports (remote_sim.h).
// Winsock's header has to come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <sstream>

#include "remote_sim.h"
#include "rig.h"

namespace kaviros::e2e {
namespace {

using wine::ComName;

// Joins the bytes as two-digit upper-case hex separated by commas, with no spaces. For example,
// {0x01, 0x0A} gives "01,0A" and an empty list gives "".
std::string HexList(const std::vector<uint8_t>& bytes) {
  std::string text;
  char item[4];
  for (const uint8_t byte : bytes) {
    std::snprintf(item, sizeof item, "%02X", byte);
    if (!text.empty()) text += ",";
    text += item;
  }
  return text;
}

// r2600-sim's options for a set-up.
std::string Options(const SimSetup& setup) {
  // Adds only the flags whose values differ from the defaults, so a baud, turnaround or seed of 0
  // leaves the simulator's own. For example, Frozen() gives "--stations 01 --freeze".
  std::string options = "--stations " + HexList(setup.stations);
  if (setup.frozen) options += " --freeze";
  if (setup.serviceRequest) options += " --service-request";
  // --read-only is left out when no index is given.
  if (!setup.readOnly.empty()) {
    options += " --read-only " + HexList(setup.readOnly);
  }
  if (setup.baud != 0) options += " --baud " + std::to_string(setup.baud);
  if (setup.turnaroundMs != 0) {
    options += " --turnaround " + std::to_string(setup.turnaroundMs);
  }
  if (setup.seed != 0) options += " --seed " + std::to_string(setup.seed);
  return options;
}

// Two upper-case hex digits; for example, station 0x1F gives "1F".
std::string Hex2(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

// Talks to a simulator in the Linux peer through wine::Sim. Queries without a dedicated call go as
// text commands through Ask, and their replies are parsed here.
class RemoteSim : public SimRig {
 public:
  // The COM number names the port, and the options string comes from the set-up.
  RemoteSim(int com, const SimSetup& setup) : sim_(com, Options(setup)) {}

  bool started() const { return sim_.started(); }

  // Like DriverName in the in-process rig, but starts from the COM name.
  std::string DriverPort() override {
    std::string error;
    std::string name = melbax::DriverPortName(ComName(sim_.com()), error);
    if (name.empty()) ADD_FAILURE() << ComName(sim_.com()) << ": " << error;
    return name;
  }
  std::string UserPort() override { return ComName(sim_.com()); }
  void Stop() override { sim_.Stop(); }

  std::optional<uint32_t> Value(uint8_t station, uint8_t index) override {
    return sim_.Value(station, index);
  }
  bool SetValue(uint8_t station, uint8_t index, uint32_t value) override {
    return sim_.SetValue(station, index, value);
  }
  std::optional<r2600sim::CycleValues> Cycle(uint8_t station) override {
    // The reply should be four whitespace-separated decimal integers: actual, setpoint, output and
    // deviation. For example, "250 300 -5 -50". They are read as int, then narrowed to the field
    // types.
    const auto reply = sim_.Ask("cycle " + Hex2(station));
    if (!reply) return std::nullopt;
    std::istringstream in(*reply);
    int actual = 0;
    int setpoint = 0;
    int output = 0;
    int deviation = 0;
    if (!(in >> actual >> setpoint >> output >> deviation)) {
      // A reply that does not parse fails the test with its text and gives nullopt, as no reply
      // does.
      ADD_FAILURE() << "cycle values: " << *reply;
      return std::nullopt;
    }
    r2600sim::CycleValues values;
    values.actual = static_cast<int16_t>(actual);
    values.setpoint = static_cast<int16_t>(setpoint);
    values.output = static_cast<int8_t>(output);
    values.deviation = static_cast<int16_t>(deviation);
    return values;
  }
  std::optional<uint8_t> EquipmentStatus(uint8_t station) override {
    const auto reply = sim_.Ask("status " + Hex2(station));
    if (!reply) return std::nullopt;
    // The reply is read as a decimal number and narrowed to one byte.
    return static_cast<uint8_t>(std::stoul(*reply));
  }
  bool RaiseEquipmentFault(uint8_t station, uint8_t bits) override {
    // Success means only that an answer came; its text is not examined.
    return sim_.Ask("raise " + Hex2(station) + " " + Hex2(bits)).has_value();
  }
  bool Advance(std::chrono::milliseconds elapsed) override {
    return sim_.Ask("advance " + std::to_string(elapsed.count())).has_value();
  }
  void SetServiceRequest(bool on) override {
    // The answer is not checked.
    sim_.Ask(on ? "service 1" : "service 0");
  }
  uint64_t Resets(uint8_t station) override { return sim_.Resets(station); }
  // The counters are fetched by name through Number.
  uint64_t Writes() override { return sim_.Number("writes"); }
  uint64_t Replies() override { return sim_.Number("replies"); }

  void Script(const std::string& faults) override { sim_.Script(faults); }
  uint64_t ScriptLeft() override { return sim_.Number("script-left"); }
  bool SetProbability(const std::string& kind, double p) override {
    // The kind is sent unchecked for the peer to judge. std::to_string writes p with six decimals,
    // so 0.25 goes as "0.250000".
    return sim_.Ask("probability " + kind + " " + std::to_string(p))
        .has_value();
  }
  uint64_t FaultsTotal() override { return sim_.Number("total"); }

  uint64_t Telegrams() override { return sim_.Number("telegrams"); }
  bool WaitForTelegrams(uint64_t count) override {
    return sim_.WaitForTelegrams(count);
  }
  bool WaitForReplyBytes(uint64_t count) override {
    return sim_.WaitForReplyBytes(count);
  }
  bool WaitForQuiet(uint64_t telegrams) override {
    return sim_.WaitForQuiet(telegrams);
  }

 private:
  wine::Sim sim_;
};

}  // namespace

std::unique_ptr<SimRig> StartSim(const SimSetup& setup, int line) {
  auto sim = std::make_unique<RemoteSim>(
      line == 0 ? wine::kCom : wine::kSecondCom, setup);
  if (!sim->started()) return nullptr;
  return sim;
}

std::shared_ptr<melbax::Driver> TheDriver() {
  static std::shared_ptr<melbax::Driver> driver = [] {
    std::string error;
    // Loaded once per program from the default path. A failure is recorded and null is cached for
    // every later call.
    auto loaded = melbax::Driver::Load(melbax::DefaultDriverPath(), error);
    if (!loaded) ADD_FAILURE() << "cannot load the driver: " << error;
    return loaded;
  }();
  return driver;
}

std::string ProgramDirectory() {
  char path[MAX_PATH];
  // The full path of this executable.
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  // Uses the returned length, so the string holds only the path.
  const std::string self(path, length);
  // Cuts at the last backslash or slash, so the folder has no trailing separator.
  return self.substr(0, self.find_last_of("\\/"));
}

// The driver is not named: the tool finds it beside itself.
Finished RunTool(std::vector<std::string> args) {
  // No environment is passed, unlike the in-process rig.
  return RunProgram(ProgramDirectory() + "\\melbax.exe", args);
}

MissingPort NoSuchPort() {
  // The complaint is only the start of the tool's message, with no further reason after the port
  // name.
  return {ComName(wine::kMissingCom),
          "could not open port " + ComName(wine::kMissingCom)};
}

std::string NoSuchDriver() { return "C:\\nowhere\\kaviros.dll"; }

}  // namespace kaviros::e2e

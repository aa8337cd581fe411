// Winsock's header has to come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "rig.h"

#include <cstdio>
#include <cstdlib>

#include "peer_client.h"

namespace melbax {

// gtest finds this overload by argument-dependent lookup, since it sits in melbax beside Message,
// and uses it when printing failed expectations.
void PrintTo(const Message& message, std::ostream* out) {
  *out << "[" << message.level << "] \"" << message.text << "\"";
}

}  // namespace melbax

namespace kaviros::wine {
namespace {

using Peer = PeerClient;

// Builds one trace line from a direction mark and " %02X" per byte: ">" with bytes {0x01, 0xAB}
// gives "> 01 AB", and a count of 0 leaves only the mark.
std::string HexLine(const char* direction, const uint8_t* bytes,
                    uint32_t count) {
  std::string text = direction;
  char byte[4];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

std::string Hex2(int value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

}  // namespace

std::string ComName(int com) { return "COM" + std::to_string(com); }

Sim::Sim(int com, const std::string& options) : com_(com) {
  started_ = Peer::Get()
                 .Ask("start " + std::to_string(com) + " " + options)
                 .has_value();
}

// Nothing is sent for a simulator the peer never started.
Sim::~Sim() {
  if (started_) Ask("stop");
}

// A failed request and an empty reply both come back as "", so callers cannot tell them apart.
std::string Sim::Ask(const std::string& request) {
  const auto space = request.find(' ');
  const std::string line = space == std::string::npos
                               ? request + " " + std::to_string(com_)
                               : request.substr(0, space) + " " +
                                     std::to_string(com_) +
                                     request.substr(space);
  return Peer::Get().Ask(line).value_or("");
}

// An empty reply, whether from an error or not, counts as no value.
std::optional<uint32_t> Sim::Value(int station, int index) {
  const std::string value = Ask("get " + Hex2(station) + " " + Hex2(index));
  if (value.empty()) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(value));
}

void Sim::SetValue(int station, int index, uint32_t value) {
  Ask("set " + Hex2(station) + " " + Hex2(index) + " " + std::to_string(value));
}

void Sim::Script(const std::string& faults) { Ask("script " + faults); }

uint64_t Sim::Count(const std::string& kind) {
  const std::string count = Ask("count " + kind);
  return count.empty() ? 0 : std::stoull(count);
}

uint64_t Sim::Resets(int station) {
  const std::string count = Ask("resets " + Hex2(station));
  return count.empty() ? 0 : std::stoull(count);
}

// The waits build their request with com_ and send it straight to the peer, because Ask's string
// would lose whether the peer answered "ok" or an error.
bool Sim::WaitForTelegrams(uint64_t count) {
  return Peer::Get()
      .Ask("wait " + std::to_string(com_) + " " + std::to_string(count))
      .has_value();
}

bool Sim::WaitForReplyBytes(uint64_t count) {
  return Peer::Get()
      .Ask("wait-bytes " + std::to_string(com_) + " " + std::to_string(count))
      .has_value();
}

bool Sim::WaitForQuiet(uint64_t telegrams) {
  return Peer::Get()
      .Ask("quiet " + std::to_string(com_) + " " + std::to_string(telegrams))
      .has_value();
}

// The function-local static loads the driver once, on the first call. A failed load is reported as
// a test failure only that once, and every later call returns the same null pointer, which Begin's
// ASSERT_NE catches.
std::shared_ptr<melbax::Driver> TheDriver() {
  static std::shared_ptr<melbax::Driver> driver = [] {
    std::string error;
    auto loaded = melbax::Driver::Load(melbax::DefaultDriverPath(), error);
    if (!loaded) ADD_FAILURE() << "cannot load the driver: " << error;
    return loaded;
  }();
  return driver;
}

Message Msg8(std::string text) {
  return {KAVI_LEVEL_EXCHANGE, std::move(text)};
}

Message Msg32(std::string text) { return {KAVI_LEVEL_SETUP, std::move(text)}; }

Messages ReadRetry(const std::string& receiverMessage, int attempt) {
  return {Msg8(receiverMessage),
          Msg8("KAVIR> Read() error reading reply, retry " +
               std::to_string(attempt))};
}

Messages WriteRetry(const std::string& receiverMessage, int attempt) {
  return {Msg8(receiverMessage),
          Msg8("KAVIR> WriteParameter() error reading reply, retry " +
               std::to_string(attempt))};
}

// Joins the parts in argument order, e.g. Seq({ReadRetry(a, 1), ReadRetry(b, 2)}) gives four
// messages.
Messages Seq(std::initializer_list<Messages> parts) {
  Messages all;
  for (const Messages& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

void LineRecord::Attach(melbax::Instance& instance) {
  // The sink captures this, so the instance must be gone before the record; WineTest::TearDown
  // resets instance_ before line_ is destroyed.
  instance.SetTraceSink([this](const melbax::TraceEvent& event) {
    const bool sent = event.direction == melbax::TraceDirection::kSent;
    // The lock lets Take and RequestsSent read while trace events arrive; only sent events are
    // counted, since Settle waits for that many telegrams.
    std::lock_guard lock(mutex_);
    lines_.push_back(HexLine(sent ? ">" : "<", event.bytes, event.count));
    if (sent) ++sent_;
  });
}

std::vector<std::string> LineRecord::Take() {
  std::lock_guard lock(mutex_);
  // Hands over the lines recorded so far and leaves the record empty, so each Take yields only
  // what came since the previous one.
  return std::exchange(lines_, {});
}

uint64_t LineRecord::RequestsSent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// A failed ASSERT here returns only from Begin, so the caller must wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test. The simulator must be serving before the instance
// opens its port.
void WineTest::Begin(const std::string& simOptions, uint32_t readTimeoutMs) {
  ASSERT_NE(TheDriver(), nullptr);
  sim_ = std::make_unique<Sim>(kCom, simOptions);
  ASSERT_TRUE(sim_->started());
  instance_ = std::make_unique<melbax::Instance>(TheDriver());
  line_.Attach(*instance_);
  std::string error;
  melbax::PortConfig port;
  port.name = melbax::DriverPortName(ComName(kCom), error);
  // The driver must turn the user's name "COM51" into the device path \\.\COM51.
  ASSERT_EQ(port.name, "\\\\.\\" + ComName(kCom)) << error;
  port.readTimeoutMs = readTimeoutMs;
  const melbax::Outcome started = instance_->Start(port);
  ASSERT_EQ(started.result, KAVI_OK);
  // A successful start yields exactly one message: the banner at setup level.
  ASSERT_EQ(started.messages, Messages{Msg32(kBanner)});
}

void WineTest::TearDown() {
  // The port first, then its simulator.
  instance_.reset();
  sim_.reset();
}

// Failures here are EXPECTs, so the test goes on with whatever variable the driver left.
melbax::Variable WineTest::Declare(const std::string& address, DataType type) {
  melbax::Variable variable;
  const melbax::Outcome declared = instance_->Declare(address, type, variable);
  EXPECT_EQ(declared.result, KAVI_OK)
      << address << " as " << melbax::DataTypeName(type);
  EXPECT_EQ(declared.messages, Messages{});
  return variable;
}

void WineTest::Settle() {
  // The number of requests sent is used as the telegram count, so the wait ends once the simulator
  // has handled them all and every reply is on the line.
  ASSERT_TRUE(sim_->WaitForQuiet(line_.RequestsSent()));
}

}  // namespace kaviros::wine

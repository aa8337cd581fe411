/*
 * Helpers that both rigs share: expected driver messages, splitting program output into lines, a
 * record of the bytes on the line, and the E2eTest fixture. Begin starts a simulator and then a
 * driver instance on that simulator's port. LineRecord is fed by the instance's trace sink, and
 * its count of sent requests is what Settle hands to the simulator's quiet wait. Begin must run
 * before Declare or Settle. TearDown drops the instance before it stops the simulator.
 */
#include "rig.h"

#include <cstdio>
#include <sstream>

namespace melbax {

// googletest finds this overload by argument-dependent lookup because it sits in namespace melbax.
void PrintTo(const Message& message, std::ostream* out) {
  *out << "[" << message.level << "] \"" << message.text << "\"";
}

}  // namespace melbax

namespace kaviros::e2e {
namespace {

// Writes the direction marker, then each byte as a space and two upper-case hex digits. For
// example, ">" with bytes 0x68 0x06 gives "> 68 06". A count of 0 leaves only the marker, which is
// the bare "<" of a read that got nothing.
std::string HexLine(const char* direction, const uint8_t* bytes,
                    uint32_t count) {
  std::string text = direction;
  // Room for a space, two digits and the terminator.
  char byte[4];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

}  // namespace

Message Msg8(std::string text) {
  return {KAVI_LEVEL_EXCHANGE, std::move(text)};
}

Message Msg32(std::string text) { return {KAVI_LEVEL_SETUP, std::move(text)}; }

// The receiver's message comes first, then the retry line, both at exchange level. For example,
// attempt 2 ends "... retry 2".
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

// A trailing newline adds no empty last line, so "a\nb\n" gives two lines and "" gives none. An
// empty line inside the text is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Joins the parts in the order given, keeping any duplicates.
Messages Seq(std::initializer_list<Messages> parts) {
  Messages all;
  for (const Messages& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Every other field keeps its default, and frozen is already true by default.
SimSetup Frozen(std::vector<uint8_t> stations) {
  SimSetup setup;
  setup.stations = std::move(stations);
  return setup;
}

void LineRecord::Attach(melbax::Instance& instance) {
  // The lock lets Take and RequestsSent read while the sink appends.
  instance.SetTraceSink([this](const melbax::TraceEvent& event) {
    const bool sent = event.direction == melbax::TraceDirection::kSent;
    std::lock_guard lock(mutex_);
    lines_.push_back(HexLine(sent ? ">" : "<", event.bytes, event.count));
    // Only sent events count, so sent_ counts requests, and Take does not reset it.
    if (sent) ++sent_;
  });
}

std::vector<std::string> LineRecord::Take() {
  std::lock_guard lock(mutex_);
  // Hands over the lines and leaves the record empty, so the next call sees only newer traffic.
  return std::exchange(lines_, {});
}

uint64_t LineRecord::RequestsSent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Each ASSERT returns from Begin on failure and skips the later steps. The simulator must exist
// before its port can be named, and the sink is attached before Start so that the start exchange
// is recorded.
void E2eTest::Begin(const SimSetup& setup, uint32_t readTimeoutMs) {
  ASSERT_NE(TheDriver(), nullptr);
  sim_ = StartSim(setup);
  ASSERT_NE(sim_, nullptr);
  instance_ = std::make_unique<melbax::Instance>(TheDriver());
  line_.Attach(*instance_);
  melbax::PortConfig port;
  port.name = sim_->DriverPort();
  port.readTimeoutMs = readTimeoutMs;
  const melbax::Outcome started = instance_->Start(port);
  ASSERT_EQ(started.result, KAVI_OK);
  // Start must log exactly the banner, at set-up level.
  ASSERT_EQ(started.messages, Messages{Msg32(kBanner)});
}

void E2eTest::TearDown() {
  // The port first, then its simulator.
  instance_.reset();
  // sim_ is null when Begin was never called or the simulator failed to start.
  if (sim_) sim_->Stop();
}

melbax::Variable E2eTest::Declare(const std::string& address, DataType type) {
  melbax::Variable variable;
  const melbax::Outcome declared = instance_->Declare(address, type, variable);
  // On failure the message names the address and the type.
  EXPECT_EQ(declared.result, KAVI_OK)
      << address << " as " << melbax::DataTypeName(type);
  EXPECT_EQ(declared.messages, Messages{});
  // Returned even when the driver refused, in whatever state Declare left it.
  return variable;
}

void E2eTest::Settle() {
  // Passes the number of requests sent since Attach. The wait returns false, and so fails the
  // test, if the simulator stops first.
  ASSERT_TRUE(sim_->WaitForQuiet(line_.RequestsSent()));
}

}  // namespace kaviros::e2e

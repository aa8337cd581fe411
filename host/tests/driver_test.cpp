/*
 * Tests the driver wrapper against a fake driver library: loading it, calling it, and routing what
 * it sends back. Each call gathers the messages logged on the calling thread into its Outcome and
 * hands traced telegrams to that call's trace sink. Anything logged from another thread, or
 * outside any call, goes to a process-wide stray sink, which StrayCapture sets for one test. Later
 * tests classify an Outcome's messages into a Cause, count retries and map results to severities.
 */
#include "melbax/driver.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_driver_fixture.h"

namespace melbax::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects stray messages for the length of a test.
class StrayCapture {
 public:
  StrayCapture() {
    // Messages can come from a thread the driver starts, so the list is filled under the mutex.
    SetStrayMessageSink([this](const Message& message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    });
  }
  // The sink captures this, so it is cleared before the object goes away, and stray messages after
  // it are dropped.
  ~StrayCapture() { SetStrayMessageSink({}); }
  std::vector<Message> messages() {
    // Hands back a copy taken under the lock, so the list can be read while another thread still
    // adds to it.
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

TEST(DriverLoad, CopiesWhatGetKaviInfoReports) {
  auto driver = LoadFake();
  ASSERT_NE(driver, nullptr);
  const DriverInfo& info = driver->info();
  // These are the values the fake's GetKaviInfo writes; its instance size is the size of its
  // block, whose 256 16-bit values alone take 512 bytes.
  EXPECT_EQ(info.fixedA, 70u);
  EXPECT_EQ(info.fixedB, 4u);
  EXPECT_EQ(info.fixedC, 1u);
  EXPECT_GT(info.instanceSize, 512u);
  EXPECT_EQ(info.line.baudRate, 4800);
  EXPECT_EQ(info.line.byteSize, 7);
  EXPECT_EQ(info.line.stopBits, 2);
  EXPECT_EQ(info.line.parity, 1);
  EXPECT_EQ(driver->deviceName(), "Fake controller");
  EXPECT_STREQ(info.deviceName, "Fake controller");
  EXPECT_EQ(driver->banner(), "\n-- fake driver --\n");
  EXPECT_EQ(driver->path(), MELBAX_FAKE_DRIVER);
}

TEST(DriverLoad, MissingFileIsReportedWithItsPath) {
  std::string error;
  // A path that cannot be opened fails with a null driver and an error naming the path.
  EXPECT_EQ(Driver::Load("/nonexistent/libkaviros.so", error), nullptr);
  EXPECT_THAT(error, HasSubstr("/nonexistent/libkaviros.so"));
}

TEST(DriverLoad, LibraryWithoutEntryIsRefused) {
  std::string error;
  // The host library itself opens but has no KaviMain entry, so Load refuses it with that reason.
  EXPECT_EQ(Driver::Load(MELBAX_LIBRARY, error), nullptr);
  EXPECT_THAT(error, HasSubstr("does not export KaviMain"));
}

// The driver's log import must bind to the host library's function, not to
// another definition somewhere in the process.
TEST(DriverLoad, DriverImportsResolveToThisLibrary) {
  auto driver = LoadFake();
  // RTLD_NOLOAD yields a handle only to a library already loaded, and dlclose below gives back the
  // reference it took.
  void* library = dlopen(MELBAX_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  // RTLD_DEFAULT finds the first definition in the process's global lookup, which must be the same
  // function this library exports.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "melbax_err"), dlsym(library, "melbax_err"));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "melbax_trace"),
            dlsym(library, "melbax_trace"));
  dlclose(library);
}

TEST(DriverCall, ResultAndMessagesComeBackUnchanged) {
  auto driver = LoadFake();
  // Command 9 is none of those the fake runs without a started block, and with a null instance it
  // logs the before-ColdStart message and returns KAVI_SEVERE.
  const Outcome outcome = driver->Call(nullptr, 9, nullptr);
  EXPECT_EQ(outcome.result, KAVI_SEVERE);
  EXPECT_THAT(outcome.messages,
              ElementsAre(Message{KAVI_LEVEL_SETUP,
                                  "FAKE> command 9 before ColdStart"}));
}

TEST(DriverCall, ObserverSeesEachMessageAsItArrives) {
  auto driver = LoadFake();
  std::vector<Message> seen;
  const MessageSink observer = [&](const Message& m) { seen.push_back(m); };
  const Outcome outcome = driver->Call(nullptr, 9, nullptr, &observer);
  // The observer sees the same messages in the same order as the Outcome collects them.
  EXPECT_EQ(seen, outcome.messages);
}

TEST(DriverCall, ThrowingObserverDoesNotUnwindThroughTheDriver) {
  auto driver = LoadFake();
  const MessageSink observer = [](const Message&) {
    throw std::runtime_error("sink failed");
  };
  const Outcome outcome = driver->Call(nullptr, 9, nullptr, &observer);
  // The driver's own result still comes back, so the exception thrown in the log callback never
  // escapes from Call.
  EXPECT_EQ(outcome.result, KAVI_SEVERE);
}

TEST(StrayMessages, FromADriverThreadGoToTheStraySink) {
  StrayCapture stray;
  auto driver = LoadFake();
  // The fake's WarmStart logs from a thread of its own and joins it; the message is missing from
  // the Outcome and reaches the stray sink.
  const Outcome outcome = driver->Call(nullptr, KAVI_WARM_START, nullptr);
  EXPECT_EQ(outcome.result, KAVI_OK);
  EXPECT_TRUE(outcome.messages.empty());
  EXPECT_THAT(
      stray.messages(),
      ElementsAre(Message{KAVI_LEVEL_EXCHANGE, "FAKE> from a driver thread"}));
}

TEST(StrayMessages, OutsideAnyCallGoToTheStraySink) {
  StrayCapture stray;
  // Called with no driver call running, melbax_err formats printf style, so 0x12 under %x becomes
  // 12, and the trailing space is kept.
  melbax_err(KAVI_LEVEL_SETUP, "KAVIR> PI=%x retry %d ", 0x12, 3);
  EXPECT_THAT(stray.messages(),
              ElementsAre(Message{KAVI_LEVEL_SETUP, "KAVIR> PI=12 retry 3 "}));
}

TEST(StrayMessages, LongTextsAreNotCut) {
  StrayCapture stray;
  const std::string text(1000, 'x');
  // 1000 characters go through in one message, with no fixed-size buffer cutting them.
  melbax_err(KAVI_LEVEL_EXCHANGE, "%s", text.c_str());
  ASSERT_EQ(stray.messages().size(), 1u);
  EXPECT_EQ(stray.messages()[0].text, text);
}

// Dropped, not kept for a sink set later, and not printed anywhere.
TEST(StrayMessages, EmptySinkDropsThem) {
  SetStrayMessageSink({});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  melbax_err(KAVI_LEVEL_EXCHANGE, "dropped");
  // A null format with an empty sink prints nothing either.
  melbax_err(KAVI_LEVEL_EXCHANGE, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Only messages logged after a sink is set reach it, so "dropped" never shows up here.
  StrayCapture stray;
  melbax_err(KAVI_LEVEL_EXCHANGE, "kept");
  EXPECT_THAT(stray.messages(),
              ElementsAre(Message{KAVI_LEVEL_EXCHANGE, "kept"}));
}

// A cold-started instance of the fake driver, and a traced read on it.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    driver = LoadFake();
    ASSERT_NE(driver, nullptr);
    ColdStartParams start{};
    // The fake takes the trailing digits of the port name, here 1, as the instance's id; usePort
    // makes ColdStart open the port.
    std::strcpy(start.portName, "fake1");
    start.usePort = 1;
    // The block is an array of max_align_t so it is aligned for any type, and division plus one
    // rounds the size up: an instance size of 600 with a 16-byte max_align_t gives 38 elements,
    // 608 bytes.
    block.resize(driver->info().instanceSize / sizeof(std::max_align_t) + 1);
    ASSERT_TRUE(driver->Call(block.data(), KAVI_COLD_START, &start).ok());
  }

  bool ReadTraced(const TraceSink& trace) {
    ValueSlot slot{};
    const char* address = "0210";
    // Reads station 02, parameter 10, as the address 0210 spells; ReachesTheSinkOfTheCall expects
    // these two numbers in the traced telegrams.
    IoRequest request{address, 0, 2, 2, 0x10, -1, 16, 0, {}, &slot};
    return driver
        ->Call(block.data(), KAVI_SINGLE_READ, &request, nullptr, &trace)
        .ok();
  }

  std::shared_ptr<Driver> driver;
  std::vector<std::max_align_t> block;
};

// A telegram from a thread outside any call, sent while a traced call runs
// on this one, reaches no sink.
TEST_F(Trace, OutsideAnyCallIsIgnored) {
  // The first event starts a thread and joins it before recording, so its telegrams arrive while
  // the traced call is still running.
  const uint8_t stray[] = {0xEE, 0xEE, 0xEE};
  std::vector<std::vector<uint8_t>> seen;
  const TraceSink trace = [&](const TraceEvent& event) {
    if (seen.empty()) {
      std::thread outside([&] {
        melbax_trace(0, stray, sizeof stray);
        // Null bytes with a nonzero count must be ignored without being read.
        melbax_trace(1, nullptr, 5);
      });
      outside.join();
    }
    seen.emplace_back(event.bytes, event.bytes + event.count);
  };
  melbax_trace(0, stray, sizeof stray);  // no call at all

  ASSERT_TRUE(ReadTraced(trace));
  // Only the call's own sent and received telegrams are recorded; the one before the call and both
  // from the outside thread reach no sink.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& bytes : seen) {
    EXPECT_NE(bytes, std::vector<uint8_t>(stray, stray + sizeof stray));
  }
}

TEST_F(Trace, ReachesTheSinkOfTheCall) {
  std::vector<std::pair<TraceDirection, std::vector<uint8_t>>> seen;
  const TraceSink trace = [&](const TraceEvent& event) {
    seen.emplace_back(
        event.direction,
        std::vector<uint8_t>(event.bytes, event.bytes + event.count));
  };
  ASSERT_TRUE(ReadTraced(trace));
  // The fake traces what it sends before it answers, so the sent telegram comes first; station 02
  // and index 10 sit in the second and fourth bytes.
  EXPECT_THAT(
      seen, ElementsAre(
                std::pair(TraceDirection::kSent,
                          std::vector<uint8_t>{0x10, 0x02, 0x89, 0x10, 0x16}),
                std::pair(TraceDirection::kReceived,
                          std::vector<uint8_t>{0x10, 0x02, 0x00, 0x00, 0x16})));
}

// Saves KAVIROS_DRIVER before each test and restores it, or unsets it if it was absent, so no test
// leaves the variable changed.
class DefaultPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* set = std::getenv("KAVIROS_DRIVER")) saved_ = set;
  }
  void TearDown() override {
    if (saved_) {
      setenv("KAVIROS_DRIVER", saved_->c_str(), 1);
    } else {
      unsetenv("KAVIROS_DRIVER");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(DefaultPath, IsTheEnvironmentVariableWhenSet) {
  setenv("KAVIROS_DRIVER", "/opt/driver.so", 1);
  EXPECT_EQ(DefaultDriverPath(), "/opt/driver.so");
}

TEST_F(DefaultPath, IsBesideTheHostLibraryOtherwise) {
  unsetenv("KAVIROS_DRIVER");
  // Without the variable, the default is libkaviros.so in the directory that holds the host
  // library.
  const auto beside =
      std::filesystem::path(MELBAX_LIBRARY).parent_path() / "libkaviros.so";
  EXPECT_EQ(DefaultDriverPath(), beside.string());
}

// The cause of a failure from the driver's own words, as each kind of
// failure logs them; where several kinds meet, the port's fault wins.
TEST(Cause, OfAnOutcome) {
  struct Case {
    int32_t result;
    std::vector<std::string> messages;
    Cause cause;
  };
  // Only the words decide when the result is not OK: a timeout next to a bad telegram still counts
  // as port lost. A wrong length followed by a failed reply read means no answer, and adding a
  // failed telegram check turns it into a bad reply.
  const Case cases[] = {
      {KAVI_OK, {}, Cause::kNone},
      {KAVI_OK, {"KAVIR> ReceiveLongSet() timeout"}, Cause::kNone},
      {KAVI_SEVERE,
       {"KAVIR> Read() error sending request, retry 1",
        "KAVIR> Read() error sending request, retry 5"},
       Cause::kPortLost},
      {KAVI_SEVERE,
       {"KAVIR> SEND> Unable to send message.",
        "KAVIR> ResetEquipment() error sending request"},
       Cause::kPortLost},
      {KAVI_SEVERE, {"KAVIR> ReceiveLongSet() timeout"}, Cause::kPortLost},
      {KAVI_SEVERE,
       {"KAVIR> ReceiveLongSet() error checking telegram",
        "KAVIR> ReceiveShortSet() timeout"},
       Cause::kPortLost},
      {KAVI_REFUSED,
       {"KAVIR> SingleRead() com-port is not open"},
       Cause::kPortNotOpen},
      {KAVI_SEVERE,
       {"KAVIR> ColdStart() error opening COM port"},
       Cause::kPortNotOpen},
      {KAVI_SEVERE,
       {"KAVIR> ChangeKaviParams() open new COM port failed"},
       Cause::kPortNotOpen},
      {KAVI_SEVERE,
       {"KAVIR> ReceiveLongSet() wrong length reading",
        "KAVIR> Read() error reading reply, retry 5"},
       Cause::kNotAnswered},
      {KAVI_SEVERE,
       {"KAVIR> ReceiveLongSet() wrong length reading",
        "KAVIR> ReceiveLongSet() error checking telegram",
        "KAVIR> Read() error reading reply"},
       Cause::kBadReply},
      {KAVI_SEVERE,
       {"KAVIR> ReceiveShortSet() error bit set : transmission error "},
       Cause::kBadReply},
      {KAVI_SEVERE,
       {"KAVIR> ReceiveLongSet() error bit set : request disable, equipment "
        "not ready "},
       Cause::kNotReady},
      {KAVI_REFUSED,
       {"KAVIR> WriteParameter() device not able or ready to do this job"},
       Cause::kNotReady},
      {KAVI_SEVERE,
       {"KAVIR> WriteParameter() writing was not successful at the moment"},
       Cause::kNotVerified},
      {KAVI_REFUSED,
       {"KAVIR> ParseAddress() found illegal character in address string"},
       Cause::kAddressRefused},
      {KAVI_REFUSED,
       {"KAVIR> BlockAddressParser() only a block beginning at F0 is allowed"},
       Cause::kAddressRefused},
      {KAVI_REFUSED,
       {"KAVIR> SingleWrite() Error:Try to write cycle data"},
       Cause::kRefused},
      {KAVI_REFUSED, {"MELBAX> a block cannot be written"}, Cause::kRefused},
      // Only the driver's own messages count.
      {KAVI_REFUSED, {"MELBAX> com-port is not open"}, Cause::kRefused},
      // A broken driver's result, with no words of its own.
      {7, {}, Cause::kNotAnswered},
  };
  for (const Case& c : cases) {
    Outcome outcome;
    outcome.result = c.result;
    for (const std::string& text : c.messages) {
      // Every message is given at exchange level; the failure message names the case by its first
      // message.
      outcome.messages.push_back({KAVI_LEVEL_EXCHANGE, text});
    }
    EXPECT_EQ(outcome.cause(), c.cause)
        << (c.messages.empty() ? "ok" : c.messages.front());
  }
}

TEST(Cause, NamesAndWhatReopeningMayMend) {
  struct Case {
    Cause cause;
    const char* name;
    bool portFault;
    int32_t result;  // of an outcome a host makes for the cause
  };
  // Only port-not-open and port-lost are port faults, and refusals map to KAVI_REFUSED while every
  // other failure maps to KAVI_SEVERE.
  const Case cases[] = {
      {Cause::kNone, "ok", false, KAVI_OK},
      {Cause::kAddressRefused, "address-refused", false, KAVI_REFUSED},
      {Cause::kRefused, "refused", false, KAVI_REFUSED},
      {Cause::kNotReady, "not-ready", false, KAVI_SEVERE},
      {Cause::kNotAnswered, "not-answered", false, KAVI_SEVERE},
      {Cause::kBadReply, "bad-reply", false, KAVI_SEVERE},
      {Cause::kNotVerified, "not-verified", false, KAVI_SEVERE},
      {Cause::kPortNotOpen, "port-not-open", true, KAVI_SEVERE},
      {Cause::kPortLost, "port-lost", true, KAVI_SEVERE},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(CauseName(c.cause), c.name);
    EXPECT_EQ(IsPortFault(c.cause), c.portFault) << c.name;
    EXPECT_EQ(ResultFor(c.cause), c.result) << c.name;
  }
  // An outcome without the driver's words reads back as the cause its
  // result was made for.
  for (const Cause cause :
       {Cause::kNone, Cause::kRefused, Cause::kNotAnswered}) {
    // With no messages, KAVI_OK reads as kNone, KAVI_REFUSED as kRefused and KAVI_SEVERE as
    // kNotAnswered, the same as result 7 with no words.
    EXPECT_EQ(CauseOf(Outcome{ResultFor(cause), {}}), cause)
        << CauseName(cause);
  }
}

// Attempts the driver made again, read from its words as a real exchange
// gives them.
TEST(Outcome, RetriesFromTheDriversWords) {
  const std::string reply = "KAVIR> Read() error reading reply, retry ";
  const std::string send = "KAVIR> Read() error sending request, retry ";
  struct Case {
    const char* name;
    Outcome outcome;
    int retries;
  };
  // A send retry and a reply retry both count, so AfterASendFailure gives 2; five retry messages
  // ending in KAVI_SEVERE count as 4; a setup message without the driver's prefix counts for
  // nothing, though it says retry 1.
  const Case cases[] = {
      {"FirstAttempt", {KAVI_OK, {}}, 0},
      {"SecondAttempt", {KAVI_OK, {{KAVI_LEVEL_EXCHANGE, reply + "1"}}}, 1},
      {"AfterASendFailure",
       {KAVI_OK,
        {{KAVI_LEVEL_EXCHANGE, send + "1"},
         {KAVI_LEVEL_EXCHANGE, reply + "2"}}},
       2},
      {"GaveUp",
       {KAVI_SEVERE,
        {{KAVI_LEVEL_EXCHANGE, reply + "1"},
         {KAVI_LEVEL_EXCHANGE, reply + "2"},
         {KAVI_LEVEL_EXCHANGE, reply + "3"},
         {KAVI_LEVEL_EXCHANGE, reply + "4"},
         {KAVI_LEVEL_EXCHANGE, reply + "5"}}},
       4},
      {"RefusedAtOnce",
       {KAVI_REFUSED,
        {{KAVI_LEVEL_EXCHANGE,
          "KAVIR> WriteParameter() device not able or ready to do this job"}}},
       0},
      {"NotTheDriversWords",
       {KAVI_OK, {{KAVI_LEVEL_SETUP, "port ttyS0, retry 1"}}},
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Retries(c.outcome), c.retries) << c.name;
  }
}

TEST(Outcome, SeverityFromTheResult) {
  // Any result other than the three known ones, negative or positive, is severe.
  const std::pair<int32_t, Severity> cases[] = {
      {KAVI_OK, Severity::kOk},
      {KAVI_REFUSED, Severity::kRefused},
      {KAVI_SEVERE, Severity::kSevere},
      {-1, Severity::kSevere},
      {3, Severity::kSevere}};
  for (const auto& [result, severity] : cases) {
    const Outcome outcome{result, {}};
    EXPECT_EQ(outcome.severity(), severity) << result;
  }
}

}  // namespace
}  // namespace melbax::testing

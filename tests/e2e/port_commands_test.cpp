// Closing, reopening and changing the port between transactions, the
// exclusive hold on a port, and a controller line that goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"

namespace kaviros::e2e {
namespace {

using ::testing::SizeIs;

// A successful Start must report exactly this one message, as the check in
// EndReleasesThePortForAnotherInstance shows.
const Message kInstalled = Msg32(
    "KAVIR> Gossen Metrawatt R2600/R2601 32bit driver installed Version 1.00");

// Adds a second simulated line that a test can change the port to. It also adds a read helper that
// tells the two lines apart by the value each one holds for parameter 0110.
class E2ePortCommands : public E2eTest {
 protected:
  // A second simulated line, told apart by its values.
  void BeginSecondLine() {
    // The rig is kept in other_. Each test that calls this helper sets 0xAAAA on the main line, so
    // reading 0xBBBB proves the exchange went to this line.
    other_ = StartSim(Frozen(), 1);
    ASSERT_NE(other_, nullptr);
    other_->SetValue(0x01, 0x10, 0xBBBB);
  }

  void TearDown() override {
    E2eTest::TearDown();
    // other_ exists only when the test called BeginSecondLine, so it is stopped only then.
    if (other_) other_->Stop();
  }

  // Reads 0110 and checks that it came from the line holding `expected`.
  void ExpectReads(uint16_t expected) {
    melbax::Variable word = Declare("0110", DataType::kUint16);
    // An empty message list means the read succeeded on its first attempt, with no retry logged.
    const melbax::Outcome read = instance().Read(word);
    EXPECT_EQ(read.result, KAVI_OK);
    EXPECT_EQ(read.messages, Messages{});
    EXPECT_EQ(word.value(), expected);
  }

  std::unique_ptr<SimRig> other_;
};

TEST_F(E2ePortCommands, ClosedPortRefusesEveryTransaction) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  ExpectReads(0xAAAA);
  // Called only to take off the telegrams of the read above. The check further down expects the
  // line to hold none, so this call must come first.
  Line();

  const melbax::Outcome closed = instance().ClosePort();
  EXPECT_EQ(closed.result, KAVI_OK);
  EXPECT_EQ(closed.messages, Messages{});

  melbax::Variable word = Declare("0110", DataType::kUint16);
  const melbax::Outcome read = instance().Read(word);
  EXPECT_EQ(read.result, KAVI_REFUSED);
  EXPECT_EQ(read.messages,
            Messages{Msg32("KAVIR> SingleRead() com-port is not open")});
  melbax::Variable block = Declare("01F0", DataType::kBlock);
  const melbax::Outcome blockRead = instance().Read(block);
  EXPECT_EQ(blockRead.result, KAVI_REFUSED);
  EXPECT_EQ(blockRead.messages,
            Messages{Msg32("KAVIR> BlockRead() com-port is not open")});
  // The write reuses the word variable declared for the refused read; a closed port refuses it
  // before anything is sent.
  const melbax::Outcome written = instance().Write(word, 1);
  EXPECT_EQ(written.result, KAVI_REFUSED);
  EXPECT_EQ(written.messages,
            Messages{Msg32("KAVIR> SingleWrite() com-port is not open")});
  EXPECT_EQ(instance().Reset(0x01).result, KAVI_REFUSED);
  // No refused call put a telegram on the line, and the value check below confirms the write never
  // reached the controller.
  EXPECT_THAT(Line(), SizeIs(0));
  EXPECT_EQ(sim().Value(0x01, 0x10), 0xAAAAu);

  // Closing a closed port is no fault.
  const melbax::Outcome again = instance().ClosePort();
  EXPECT_EQ(again.result, KAVI_OK);
  EXPECT_EQ(again.messages, Messages{});
}

TEST_F(E2ePortCommands, ReopenAfterCloseReachesTheSameLine) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  ASSERT_TRUE(instance().ClosePort().ok());

  // A reopen uses the settings stored from Begin, so the first line's value comes back.
  const melbax::Outcome reopened = instance().ReopenPort();
  EXPECT_EQ(reopened.result, KAVI_OK);
  EXPECT_EQ(reopened.messages, Messages{});
  ExpectReads(0xAAAA);

  // And once more, with a write in between.
  melbax::Variable word = Declare("0110", DataType::kUint16);
  // The written value can only be read back after close and reopen if the reopen reached the same
  // controller.
  ASSERT_TRUE(instance().Write(word, 0x0C0C).ok());
  ASSERT_TRUE(instance().ClosePort().ok());
  ASSERT_TRUE(instance().ReopenPort().ok());
  ExpectReads(0x0C0C);
}

// Wine neither enforces a COM port's exclusive hold nor refuses a rate
// the pseudo-terminal behind it takes (tests/e2e/README.md).
#ifndef _WIN32
TEST_F(E2ePortCommands, ReopenWhileOpenFailsAndTheOpenPortStaysInUse) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  // The port is still open, so the reopen fails with a severe result. The read that follows shows
  // the open handle still works.
  const melbax::Outcome reopened = instance().ReopenPort();
  EXPECT_EQ(reopened.result, KAVI_SEVERE);
  EXPECT_EQ(reopened.messages,
            Messages{Msg8("KAVIR> ReOpenCom() opening COM port failed")});
  ExpectReads(0xAAAA);
}
#endif

TEST_F(E2ePortCommands, ChangeToASecondLine) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_NO_FATAL_FAILURE(BeginSecondLine());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  ExpectReads(0xAAAA);
  // The count of telegrams on the first line is taken here. The check after the change shows that
  // no exchange reached that line once the port moved.
  const uint64_t onFirst = sim().Telegrams();

  melbax::PortChange change;
  // Only the name is set, and the other fields of the change keep their defaults.
  change.name = other_->DriverPort();
  const melbax::Outcome changed = instance().ChangePort(change);
  EXPECT_EQ(changed.result, KAVI_OK);
  EXPECT_EQ(changed.messages, Messages{});
  ExpectReads(0xBBBB);
  melbax::Variable word = Declare("0110", DataType::kUint16);
  ASSERT_TRUE(instance().Write(word, 0x0B0B).ok());
  EXPECT_EQ(other_->Value(0x01, 0x10), 0x0B0Bu);
  EXPECT_EQ(sim().Value(0x01, 0x10), 0xAAAAu);
  // Both lines are checked after the write. The new value is on the second line only, and the
  // first line's telegram count has not moved.
  EXPECT_EQ(sim().Telegrams(), onFirst);

  // The first line was released: the instance can go back to it.
  change.name = sim().DriverPort();
  // The change back only succeeds if the earlier change released the first port.
  ASSERT_TRUE(instance().ChangePort(change).ok());
  ExpectReads(0xAAAA);
  // The stored settings are the new ones: a reopen goes to the same line.
  ASSERT_TRUE(instance().ClosePort().ok());
  ASSERT_TRUE(instance().ReopenPort().ok());
  ExpectReads(0xAAAA);
}

TEST_F(E2ePortCommands, ChangeFromAClosedPort) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_NO_FATAL_FAILURE(BeginSecondLine());
  ASSERT_TRUE(instance().ClosePort().ok());
  melbax::PortChange change;
  change.name = other_->DriverPort();
  // Changing works from a closed port as well; the instance needs no open port first.
  const melbax::Outcome changed = instance().ChangePort(change);
  EXPECT_EQ(changed.result, KAVI_OK);
  EXPECT_EQ(changed.messages, Messages{});
  ExpectReads(0xBBBB);
}

TEST_F(E2ePortCommands, ChangeWithNewLineSettingsAndReadTimeOut) {
  // The instance starts with a 5000 ms read time-out, which the change below replaces with the
  // short one.
  ASSERT_NO_FATAL_FAILURE(Begin(Frozen(), 5000));
  ASSERT_NO_FATAL_FAILURE(BeginSecondLine());
  melbax::PortChange change;
  change.name = other_->DriverPort();
  change.line = LineSettings{19200, 8, 2, 0};
  change.readTimeoutMs = kShortTimeoutMs;
  const melbax::Outcome changed = instance().ChangePort(change);
  EXPECT_EQ(changed.result, KAVI_OK);
  EXPECT_EQ(changed.messages, Messages{});
  ExpectReads(0xBBBB);

  // The new time-out is in force: five silent attempts end the read.
  other_->Script("silence*5");
  melbax::Variable word = Declare("0110", DataType::kUint16);
  // Each silent attempt waits for the read time-out, so the read gives up after five attempts
  // under the changed value.
  EXPECT_EQ(instance().Read(word).result, KAVI_SEVERE);
}

TEST_F(E2ePortCommands, ChangeToAPortThatDoesNotOpen) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  melbax::PortChange change;
  change.name = "ttyNONE7";
  // A name that cannot open gives a severe result and one message.
  const melbax::Outcome changed = instance().ChangePort(change);
  EXPECT_EQ(changed.result, KAVI_SEVERE);
  EXPECT_EQ(
      changed.messages,
      Messages{Msg32("KAVIR> ChangeKaviParams() open new COM port failed")});

  // The old port was closed first; the bad name is now the stored one.
  melbax::Variable word = Declare("0110", DataType::kUint16);
  // The read is refused without any attempt because the port is closed, not merely unreachable.
  EXPECT_EQ(instance().Read(word).messages,
            Messages{Msg32("KAVIR> SingleRead() com-port is not open")});
  // The reopen tries the bad stored name, so it fails like any open failure.
  const melbax::Outcome reopened = instance().ReopenPort();
  EXPECT_EQ(reopened.result, KAVI_SEVERE);
  EXPECT_EQ(reopened.messages,
            Messages{Msg8("KAVIR> ReOpenCom() opening COM port failed")});

  change.name = sim().DriverPort();
  // A change to a good name recovers the instance.
  ASSERT_TRUE(instance().ChangePort(change).ok());
  ExpectReads(0xAAAA);
}

#ifndef _WIN32
TEST_F(E2ePortCommands, ChangeToLineSettingsThePortRefuses) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  melbax::PortChange change;
  change.name = sim().DriverPort();
  // The port refuses the rate 12345, so the whole change fails and no port stays open.
  change.line = LineSettings{12345, 8, 0, 2};  // no such rate
  const melbax::Outcome changed = instance().ChangePort(change);
  EXPECT_EQ(changed.result, KAVI_SEVERE);
  EXPECT_EQ(
      changed.messages,
      Messages{Msg32("KAVIR> ChangeKaviParams() open new COM port failed")});
  change.line = LineSettings{9600, 8, 0, 2};
  // Repeating the change with rate 9600 on the same name succeeds, so only the rate caused the
  // refusal.
  ASSERT_TRUE(instance().ChangePort(change).ok());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  ExpectReads(0xAAAA);
}

TEST_F(E2ePortCommands, PortHeldByAnotherInstanceDoesNotOpen) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  // A second instance of the same driver competes for the port the fixture's instance holds.
  melbax::Instance second(TheDriver());
  melbax::PortConfig port;
  port.name = sim().DriverPort();
  const melbax::Outcome started = second.Start(port);
  EXPECT_EQ(started.result, KAVI_SEVERE);
  EXPECT_EQ(started.messages,
            Messages{Msg32("KAVIR> ColdStart() error opening COM port")});
  // The holder is not disturbed.
  ExpectReads(0xAAAA);

  // Released, the port opens for the other instance, with the settings
  // its failed start kept.
  ASSERT_TRUE(instance().ClosePort().ok());
  const melbax::Outcome reopened = second.ReopenPort();
  EXPECT_EQ(reopened.result, KAVI_OK);
  melbax::Variable word;
  // second is not the fixture's instance, so it declares its variables through its own call with
  // an out-parameter.
  ASSERT_TRUE(second.Declare("0110", DataType::kUint16, word).ok());
  ASSERT_TRUE(second.Read(word).ok());
  EXPECT_EQ(word.value(), 0xAAAA);
  // Now the first one is kept out, by start, reopen or change alike.
  EXPECT_EQ(instance().ReopenPort().result, KAVI_SEVERE);
  melbax::PortChange change;
  change.name = sim().DriverPort();
  EXPECT_EQ(instance().ChangePort(change).result, KAVI_SEVERE);
}
#endif

TEST_F(E2ePortCommands, StartOnAPortThatDoesNotExist) {
  ASSERT_NE(TheDriver(), nullptr);
  melbax::Instance lone(TheDriver());
  melbax::PortConfig port;
  port.name = "ttyNONE7";
  // The start fails, but the instance is still usable: it accepts a declaration and refuses the
  // read only because no port is open.
  const melbax::Outcome started = lone.Start(port);
  EXPECT_EQ(started.result, KAVI_SEVERE);
  EXPECT_EQ(started.messages,
            Messages{Msg32("KAVIR> ColdStart() error opening COM port")});
  melbax::Variable word;
  ASSERT_TRUE(lone.Declare("0110", DataType::kUint16, word).ok());
  EXPECT_EQ(lone.Read(word).messages,
            Messages{Msg32("KAVIR> SingleRead() com-port is not open")});
}

TEST_F(E2ePortCommands, EndReleasesThePortForAnotherInstance) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  sim().SetValue(0x01, 0x10, 0xAAAA);
  // End must release the port, because a new instance can then start on it and report the
  // installation message.
  const melbax::Outcome ended = instance().End();
  EXPECT_EQ(ended.result, KAVI_OK);
  EXPECT_EQ(ended.messages, Messages{});
  melbax::Instance second(TheDriver());
  melbax::PortConfig port;
  port.name = sim().DriverPort();
  const melbax::Outcome started = second.Start(port);
  EXPECT_EQ(started.result, KAVI_OK);
  EXPECT_EQ(started.messages, Messages{kInstalled});
}

// The controller's line goes away in the middle of a run: the read fails
// within its attempts, never hangs, and the instance moves on to a new line.
TEST_F(E2ePortCommands, LineGoneMidRun) {
  ASSERT_NO_FATAL_FAILURE(Begin(Frozen(), kShortTimeoutMs));
  sim().SetValue(0x01, 0x10, 0xAAAA);
  melbax::Variable word = Declare("0110", DataType::kUint16);
  // The good read leaves 0xAAAA in word, which the failed reads below must not overwrite.
  ASSERT_TRUE(instance().Read(word).ok());
  // The simulator stops, so every send from now on fails.
  sim().Stop();

  const Message unsent = Msg8("KAVIR> SEND> Unable to send message.");
  const melbax::Outcome read = instance().Read(word);
  EXPECT_EQ(read.result, KAVI_SEVERE);
  Messages expected;
  // Each of the five attempts logs a send failure and then a numbered retry message, and one
  // summary follows: eleven messages in all.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    expected.push_back(unsent);
    expected.push_back(Msg8("KAVIR> Read() error sending request, retry " +
                            std::to_string(attempt)));
  }
  expected.push_back(Msg8("KAVIR> SingleRead() error while reading PI=10"));
  EXPECT_EQ(read.messages, expected);
  EXPECT_EQ(word.value(), 0xAAAA) << "the value of the last good read stays";

  const melbax::Outcome written = instance().Write(word, 1);
  EXPECT_EQ(written.result, KAVI_SEVERE);
  expected.clear();
  // The write follows the same pattern as the read: five send failures with numbered retries, then
  // its own summary.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    expected.push_back(unsent);
    expected.push_back(
        Msg8("KAVIR> WriteParameter() error sending request, retry " +
             std::to_string(attempt)));
  }
  expected.push_back(Msg8("KAVIR> SingleWrite() error while writing PI=0x10"));
  EXPECT_EQ(written.messages, expected);

  // A reset makes one attempt only, with no retry: one send failure, the request error and the
  // write summary.
  const melbax::Outcome reset = instance().Reset(0x01);
  EXPECT_EQ(reset.result, KAVI_SEVERE);
  EXPECT_EQ(
      reset.messages,
      (Messages{unsent, Msg8("KAVIR> ResetEquipment() error sending request"),
                Msg8("KAVIR> SingleWrite() error while writing PI=0xf4")}));

  ASSERT_NO_FATAL_FAILURE(BeginSecondLine());
  melbax::PortChange change;
  change.name = other_->DriverPort();
  // Changing to a working line restores normal reads, so the lost line leaves the instance usable.
  const melbax::Outcome changed = instance().ChangePort(change);
  EXPECT_EQ(changed.result, KAVI_OK);
  ExpectReads(0xBBBB);
}

}  // namespace
}  // namespace kaviros::e2e

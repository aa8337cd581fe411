// The null device, a port of Windows alone: "NUL" is opened and never
// configured, writes vanish and reads find nothing, so every exchange
// fails after its attempts; the port commands work on it as on any port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "remote_sim.h"

namespace kaviros::wine {
namespace {

using melbax::DataType;

class NullDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(TheDriver(), nullptr);
    instance_ = std::make_unique<melbax::Instance>(TheDriver());
    melbax::PortConfig port;
    port.name = "NUL";
    port.readTimeoutMs = e2e::kShortTimeoutMs;
    const melbax::Outcome started = instance_->Start(port);
    ASSERT_EQ(started.result, KAVI_OK);
    ASSERT_EQ(started.messages, Messages{Msg32(kBanner)});
  }

  std::unique_ptr<melbax::Instance> instance_;
};

TEST_F(NullDevice, ReadGetsNoReplyInFiveAttempts) {
  melbax::Variable word;
  ASSERT_TRUE(instance_->Declare("0110", DataType::kUint16, word).ok());
  const melbax::Outcome read = instance_->Read(word);
  EXPECT_EQ(read.result, KAVI_SEVERE);
  Messages expected;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    expected = Seq({expected, ReadRetry("KAVIR> ReceiveLongSet() wrong "
                                        "length reading",
                                        attempt)});
  }
  expected.push_back(Msg8("KAVIR> SingleRead() error while reading PI=10"));
  EXPECT_EQ(read.messages, expected);
}

TEST_F(NullDevice, StationFFWriteIsSentAndNotWaitedFor) {
  melbax::Variable all;
  ASSERT_TRUE(instance_->Declare("FF10", DataType::kUint16, all).ok());
  const melbax::Outcome written = instance_->Write(all, 0x4242);
  EXPECT_EQ(written.result, KAVI_OK);
  EXPECT_EQ(written.messages, Messages{});
}

DWORD HandlesOfThisProcess() {
  DWORD count = 0;
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
  return count;
}

TEST_F(NullDevice, ReopenWhileOpenKeepsOneHandle) {
  // The null device opens a second time, unlike a held serial port; the
  // first handle is closed, not lost.
  const DWORD handles = HandlesOfThisProcess();
  for (int round = 0; round < 3; ++round) {
    const melbax::Outcome reopened = instance_->ReopenPort();
    EXPECT_EQ(reopened.result, KAVI_OK);
    EXPECT_EQ(reopened.messages, Messages{});
  }
  EXPECT_EQ(HandlesOfThisProcess(), handles);
  EXPECT_TRUE(instance_->ClosePort().ok());
  EXPECT_TRUE(instance_->ReopenPort().ok());
  EXPECT_TRUE(instance_->ClosePort().ok());
}

TEST_F(NullDevice, ChangeFromNulToASimulatedLine) {
  Sim line(kCom, "--freeze");
  ASSERT_TRUE(line.started());
  line.SetValue(0x01, 0x10, 0x4321);
  melbax::PortChange change;
  std::string error;
  change.name = melbax::DriverPortName(ComName(kCom), error);
  ASSERT_FALSE(change.name.empty()) << error;
  ASSERT_TRUE(instance_->ChangePort(change).ok());
  melbax::Variable word;
  ASSERT_TRUE(instance_->Declare("0110", DataType::kUint16, word).ok());
  ASSERT_TRUE(instance_->Read(word).ok());
  EXPECT_EQ(word.value(), 0x4321);
  EXPECT_TRUE(instance_->ClosePort().ok());
}
}  // namespace
}  // namespace kaviros::wine

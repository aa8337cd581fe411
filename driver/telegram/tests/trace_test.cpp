// What the host's trace function sees: each request once it is written, each
// reply once a receiver has read it, exactly the bytes that crossed the line.
#include <gtest/gtest.h>

#include "binding/host_trace.h"
#include "telegram/receive.h"
#include "telegram/telegram.h"
#include "telegram_fixture.h"

namespace kavi::testing {
namespace {

using ::kavi::testing::PrintTo;

// The 12 bytes SendRead10 is expected to put on the line for k10; the send cases compare a prefix
// of it.
const Bytes kRead10{0x68, 0x06, 0x06, 0x68, 0x01, 0x89,
                    0x10, 0x01, 0x01, 0x00, 0x9C, 0x16};
// A 14-byte reply that ReceiveLongSet accepts for k10, as ExchangeIsTracedInOrder asserts with
// result 0.
const Bytes kReply10{0x68, 0x08, 0x08, 0x68, 0x01, 0x00, 0x10,
                     0x01, 0x01, 0x00, 0x34, 0x12, 0x59, 0x16};
const IoRequest k10 = Variable(0x01, 0x10, KAVI_GATE_16BIT);

class TraceTest : public TelegramTest {
 protected:
  // Builds k10's request into block.txBuffer, with the builder setting length, then sends it;
  // tests that only check the trace may ignore the result.
  bool SendRead10() {
    int32_t length = 0;
    BuildRequestLongSet(TargetOf(k10), block.txBuffer, length);
    return Send(block, block.txBuffer, length);
  }
};

TEST_F(TraceTest, HostFunctionIsFound) {
  EXPECT_NE(HostTraceFunction(), nullptr);
}

// The reply is queued before sending, and the trace must hold the request record first and the
// reply record second, each with its full bytes.
TEST_F(TraceTest, ExchangeIsTracedInOrder) {
  port().QueueReply(kReply10);
  ASSERT_TRUE(SendRead10());
  ASSERT_EQ(ReceiveLongSet(k10, block, block.rxBuffer), 0);
  EXPECT_EQ(Traced(), (std::vector<TraceRecord>{{KAVI_TRACE_REQUEST, kRead10},
                                                {KAVI_TRACE_REPLY, kReply10}}));
}

// Two builders write into txBuffer but nothing is sent, so no record may appear: tracing comes
// from Send and the receivers, not from building.
TEST_F(TraceTest, BuildingAloneTracesNothing) {
  int32_t length = 0;
  BuildRequestLongSet(TargetOf(k10), block.txBuffer, length);
  const uint8_t data[2] = {0x34, 0x12};
  BuildRequestWrite(TargetOf(k10), data, 2, block.txBuffer, length);
  EXPECT_TRUE(Traced().empty());
}

// ---- Requests: the bytes the port took
// ----------------------------------------

struct SendTraceCase {
  std::string name;
  std::vector<PortResult> writeFailures;
  std::vector<uint32_t> shortWrites;
  // How many leading bytes of kRead10 the one request record must hold.
  size_t traced;
};

class SendTraceTest : public TraceTest,
                      public ::testing::WithParamInterface<SendTraceCase> {};

// Whatever the port does, exactly one request record is expected; a write call that fails outright
// still gives one, with no bytes.
TEST_P(SendTraceTest, TracesWhatWentOut) {
  const SendTraceCase& c = GetParam();
  port().writeFailures.assign(c.writeFailures.begin(), c.writeFailures.end());
  port().shortWrites.assign(c.shortWrites.begin(), c.shortWrites.end());
  SendRead10();
  const Bytes sent(kRead10.begin(),
                   kRead10.begin() + static_cast<std::ptrdiff_t>(c.traced));
  EXPECT_EQ(Traced(), (std::vector<TraceRecord>{{KAVI_TRACE_REQUEST, sent}}));
}

// ShortWrite lets the port take 5 of the 12 bytes, so the record holds kRead10's first 5 bytes;
// WriteCallFails expects an empty record.
INSTANTIATE_TEST_SUITE_P(
    Table, SendTraceTest,
    ::testing::Values(SendTraceCase{"Whole", {}, {}, 12},
                      SendTraceCase{"ShortWrite", {}, {5}, 5},
                      SendTraceCase{
                          "WriteCallFails", {kPortSystemFailed}, {}, 0}),
    [](const auto& info) { return info.param.name; });

// A zero length is refused, and unlike a failing write call it leaves no record at all.
TEST_F(TraceTest, RefusedLengthIsNotTraced) {
  EXPECT_FALSE(Send(block, block.txBuffer, 0));
  EXPECT_TRUE(Traced().empty());
}

// ---- Replies: the bytes that arrived, also when they are rejected
// -------------

struct ReceiveTraceCase {
  std::string name;
  // Chooses ReceiveShortSet over ReceiveLongSet.
  bool shortReceiver;
  IoRequest request;
  Bytes line;
  // Length of the prefix of line expected in the single reply record.
  size_t traced;
};

class ReceiveTraceTest
    : public TraceTest,
      public ::testing::WithParamInterface<ReceiveTraceCase> {};

TEST_P(ReceiveTraceTest, TracesOneReplyWithWhatCame) {
  const ReceiveTraceCase& c = GetParam();
  port().QueueInput(c.line);
  if (c.shortReceiver) {
    ReceiveShortSet(c.request, block, block.rxBuffer);
  } else {
    ReceiveLongSet(c.request, block, block.rxBuffer);
  }
  const Bytes came(c.line.begin(),
                   c.line.begin() + static_cast<std::ptrdiff_t>(c.traced));
  EXPECT_EQ(Traced(), (std::vector<TraceRecord>{{KAVI_TRACE_REPLY, came}}));
}

// kReply10 padded to 100 bytes with 0xEE; the flooded cases expect only 14 or 5 bytes traced, so a
// receiver is expected to read no further than its telegram.
Bytes Flood() {
  Bytes bytes = kReply10;
  bytes.resize(100, 0xEE);
  return bytes;
}

// Rejected replies are traced as far as they were read: LongWrongStart feeds two bytes but expects
// only the first, and LongWrongChecksum still expects all 14.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveTraceTest,
    ::testing::Values(
        ReceiveTraceCase{"LongGood", false, k10, kReply10, 14},
        ReceiveTraceCase{"LongSilent", false, k10, {}, 0},
        ReceiveTraceCase{"LongPartial", false, k10,
                         Bytes(kReply10.begin(), kReply10.begin() + 6), 6},
        ReceiveTraceCase{"LongWrongStart", false, k10, {0x55, 0x68}, 1},
        ReceiveTraceCase{"LongWrongChecksum", false, k10,
                         With(kReply10, 12, 0x00), 14},
        ReceiveTraceCase{"LongGotShortTelegram", false, k10, Short(0x01, 0xA0),
                         3},
        ReceiveTraceCase{"LongFlooded", false, k10, Flood(), 14},
        ReceiveTraceCase{"ShortGood", true, k10, Short(0x01, 0x00), 5},
        ReceiveTraceCase{"ShortSilent", true, k10, {}, 0},
        ReceiveTraceCase{"ShortPartial", true, k10, {0x10, 0x01}, 2},
        ReceiveTraceCase{"ShortNotReady", true, k10, Short(0x01, 0x08), 5},
        ReceiveTraceCase{"ShortFlooded", true, k10, Flood(), 5}),
    [](const auto& info) { return info.param.name; });

// A failing read call still leaves one reply record, an empty one, although the reply was queued.
TEST_F(TraceTest, ReadCallFailureTracesNothingReceived) {
  port().QueueInput(kReply10);
  port().readFailures.push_back(kPortSystemFailed);
  ReceiveLongSet(k10, block, block.rxBuffer);
  EXPECT_EQ(Traced(), (std::vector<TraceRecord>{{KAVI_TRACE_REPLY, {}}}));
}

// With KAVI_GATE_NONE, ReceiveLongSet returns 2 and the test expects no record at all, unlike the
// failed read above.
TEST_F(TraceTest, NothingTracedWhenNothingIsRead) {
  port().QueueInput(kReply10);
  EXPECT_EQ(ReceiveLongSet(Variable(0x01, 0x10, KAVI_GATE_NONE), block,
                           block.rxBuffer),
            2);
  EXPECT_TRUE(Traced().empty());
}

}  // namespace
}  // namespace kavi::testing

#include "telegram/receive.h"

#include "binding/host_log.h"
#include "binding/host_trace.h"
#include "serial/port.h"
#include "telegram/reply_check.h"

namespace kavi {
namespace {

// The longest L the receivers ever ask for; counts come from here, never
// from the line.
constexpr int32_t kLongestL = 6 + 4;
static_assert(kLongestL + kLongFrameBytes == kLongestReply);
static_assert(kCycleValuesL <= kLongestL);

enum class Receiver : uint8_t { kLong, kShort };

// What each verdict makes a receiver log, in order, and answer.
struct VerdictRow {
  ReplyVerdict verdict;
  int32_t result;
  int32_t level;
  const char* longMessages[3];
  const char* shortMessage;
};

constexpr const char kLongChecking[] =
    "KAVIR> ReceiveLongSet() error checking telegram";
constexpr const char kShortChecking[] =
    "KAVIR> ReceiveShortSet() error checking telegram";
constexpr const char kLongWrongStart[] =
    "KAVIR> ReceiveLongSet() received wrong start character";
constexpr const char kLongWrongLength[] =
    "KAVIR> ReceiveLongSet() wrong length reading";
constexpr const char kLongInternal[] = "KAVIR> ReceiveLongSet() Internal error";
constexpr const char kLongRange[] =
    "KAVIR> ReceiveLongSet() error, perhaps wrong value ranges";

constexpr VerdictRow kVerdicts[] = {
    {ReplyVerdict::kOk, kReplyOk, kLevelExchange, {}, nullptr},
    {ReplyVerdict::kNothingExpected,
     kReplyNoRetry,
     kLevelExchange,
     {kLongInternal},
     nullptr},
    {ReplyVerdict::kPortFailed,
     kReplyRetry,
     kLevelExchange,
     {"KAVIR> ReceiveLongSet() timeout"},
     "KAVIR> ReceiveShortSet() timeout"},
    {ReplyVerdict::kIncomplete,
     kReplyRetry,
     kLevelExchange,
     {kLongWrongLength},
     "KAVIR> ReceiveShortSet() wrong length reading"},
    {ReplyVerdict::kWrongStart,
     kReplyRetry,
     kLevelExchange,
     {kLongWrongStart},
     kShortChecking},
    {ReplyVerdict::kShortInstead,
     kReplyRetry,
     kLevelExchange,
     {kLongWrongStart},
     nullptr},
    {ReplyVerdict::kShortInsteadError,
     kReplyRetry,
     kLevelExchange,
     {kLongInternal, kLongWrongStart},
     nullptr},
    {ReplyVerdict::kShortInsteadRange,
     kReplyRetry,
     kLevelExchange,
     {kLongRange, kLongWrongStart},
     nullptr},
    {ReplyVerdict::kShortInsteadBoth,
     kReplyRetry,
     kLevelExchange,
     {kLongInternal, kLongRange, kLongWrongStart},
     nullptr},
    {ReplyVerdict::kSecondStartMissing,
     kReplyRetry,
     kLevelExchange,
     {kLongWrongLength},
     nullptr},
    {ReplyVerdict::kWrongLength,
     kReplyRetry,
     kLevelExchange,
     {kLongChecking},
     nullptr},
    {ReplyVerdict::kWrongStation,
     kReplyRetry,
     kLevelExchange,
     {kLongChecking},
     kShortChecking},
    {ReplyVerdict::kNotReady,
     kReplyNoRetry,
     kLevelExchange,
     {"KAVIR> ReceiveLongSet() error bit set : request disable, equipment "
      "not ready "},
     "KAVIR> ReceiveShortSet() error bit set : request disable, equipment "
     "not ready "},
    {ReplyVerdict::kAcknowledge,
     kReplyRetry,
     kLevelExchange,
     {"KAVIR> ReceiveLongSet() error bit set : instruction acknowledgement "},
     "KAVIR> ReceiveShortSet() error bit set : instruction acknowledgement "},
    {ReplyVerdict::kTransmissionError,
     kReplyRetry,
     kLevelExchange,
     {"KAVIR> ReceiveLongSet() error bit set : transmission error "},
     "KAVIR> ReceiveShortSet() error bit set : transmission error "},
    {ReplyVerdict::kServiceRequest,
     kReplyNoRetry,
     kLevelExchange,
     {},
     "KAVIR> ReceiveShortSet() warning: error bit set : Sevice request "},
    {ReplyVerdict::kWrongIndex,
     kReplyRetry,
     kLevelExchange,
     {kLongChecking},
     nullptr},
    {ReplyVerdict::kWrongExtension,
     kReplyRetry,
     kLevelExchange,
     {kLongChecking},
     nullptr},
    {ReplyVerdict::kWrongChecksum,
     kReplyRetry,
     kLevelExchange,
     {kLongChecking},
     kShortChecking},
    {ReplyVerdict::kWrongEndByte,
     kReplyRetry,
     kLevelExchange,
     {kLongChecking},
     kShortChecking},
};

// Logs what the verdict means to the receiver and gives its answer.
int32_t Report(ReplyVerdict verdict, Receiver receiver) {
  for (const VerdictRow& row : kVerdicts) {
    if (row.verdict != verdict) continue;
    if (receiver == Receiver::kLong) {
      for (const char* message : row.longMessages) {
        if (message != nullptr) Log(row.level, message);
      }
    } else if (row.shortMessage != nullptr) {
      Log(row.level, row.shortMessage);
    }
    return row.result;
  }
  return kReplyRetry;  // every verdict has its row
}

// Reads count bytes at offset off the port. Offset and count are the
// receiver's constants, checked against the buffer here again so that no
// slip can overrun it; `received` grows by what came, never by more than
// was asked.
struct LineReader {
  PortHandle handle;
  ReadPace pace;
  ReplyBuffer& reply;
  uint32_t received = 0;

  ReplyVerdict Read(int32_t offset, int32_t count) {
    if (offset < 0 || count <= 0 || offset + count > kLongestReply) {
      return ReplyVerdict::kIncomplete;
    }
    uint32_t got = 0;
    const uint32_t asked = static_cast<uint32_t>(count);
    pace.started = offset > 0;
    if (ComReadPaced(handle, pace, &reply[offset], asked, &got) != kPortOk) {
      return ReplyVerdict::kPortFailed;
    }
    received += got < asked ? got : asked;
    return got < asked ? ReplyVerdict::kIncomplete : ReplyVerdict::kOk;
  }

  // The reply's start: its first byte and what has followed it once the
  // line time of `expected` bytes has passed (some ports give the first
  // byte alone).
  ReplyVerdict Start(int32_t expected) {
    if (expected <= 0 || expected > kLongestReply) {
      return ReplyVerdict::kIncomplete;
    }
    uint32_t got = 0;
    const uint32_t asked = static_cast<uint32_t>(expected);
    pace.started = false;
    if (ComReadArrival(handle, pace, reply, asked, &got) != kPortOk) {
      return ReplyVerdict::kPortFailed;
    }
    received = got < asked ? got : asked;
    return received == 0 ? ReplyVerdict::kIncomplete : ReplyVerdict::kOk;
  }

  // Reads on until `end` bytes are in.
  ReplyVerdict ReadTo(int32_t end) {
    const int32_t have = static_cast<int32_t>(received);
    if (have >= end) return ReplyVerdict::kOk;
    return Read(have, end - have);
  }
};

// The long reply is read as its first byte says: a short frame's head (its
// checksum and end byte stay on the line for the next purge), or the whole
// long frame.
ReplyVerdict ReadLong(LineReader& reader, const IoRequest& request, int32_t l) {
  ReplyBuffer& reply = reader.reply;
  const int32_t length = l + kLongFrameBytes;
  ReplyVerdict verdict = reader.Start(length);
  if (verdict != ReplyVerdict::kOk) return verdict;
  switch (JudgeLongStart(reply[0])) {
    case LongStart::kShortFrame:
      verdict = reader.ReadTo(3);
      // Only the head counts: what came after it is left to the next purge.
      if (reader.received > 3) reader.received = 3;
      if (verdict != ReplyVerdict::kOk) return verdict;
      return JudgeShortInstead(std::span<const uint8_t, 3>(reply, 3));
    case LongStart::kNoFrame:
      if (reader.received > 1) reader.received = 1;
      return ReplyVerdict::kWrongStart;
    case LongStart::kLongFrame:
      break;
  }
  verdict = reader.ReadTo(length);
  if (verdict != ReplyVerdict::kOk) return verdict;
  return JudgeLongReply(
      std::span<const uint8_t>(reply,
                               static_cast<std::size_t>(l + kLongFrameBytes)),
      StationByte(request), IndexByte(request), l);
}

ReplyVerdict ReadShort(LineReader& reader, const IoRequest& request) {
  const ReplyVerdict verdict = reader.Read(0, kShortLength);
  if (verdict != ReplyVerdict::kOk) return verdict;
  return JudgeShortReply(
      std::span<const uint8_t, kShortLength>(reader.reply, kShortLength),
      StationByte(request), IndexByte(request));
}

}  // namespace

int32_t ExpectedReplyL(const IoRequest& request) {
  const uint8_t index = IndexByte(request);
  if (IsCycleValueIndex(index)) return kCycleValuesL;
  const int32_t width = ValueWidth(request.gateWidth);
  if (width == 0) return 0;
  return (HasExtensionBytes(index) ? 6 : 3) + width;
}

int32_t ReceiveLongSet(const IoRequest& request, const InstanceBlock& block,
                       ReplyBuffer& reply) {
  const int32_t l = ExpectedReplyL(request);
  if (l == 0) return Report(ReplyVerdict::kNothingExpected, Receiver::kLong);
  LineReader reader{block.portHandle, ReadPaceOf(block), reply};
  const int32_t result = Report(ReadLong(reader, request, l), Receiver::kLong);
  Trace(kTraceReply, reply, reader.received);
  return result;
}

int32_t ReceiveShortSet(const IoRequest& request, const InstanceBlock& block,
                        ReplyBuffer& reply) {
  LineReader reader{block.portHandle, ReadPaceOf(block), reply};
  const int32_t result = Report(ReadShort(reader, request), Receiver::kShort);
  Trace(kTraceReply, reply, reader.received);
  return result;
}

}  // namespace kavi

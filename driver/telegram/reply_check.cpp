/*
 * Checks controller reply bytes that have already been read from the line and returns the first
 * ReplyVerdict that applies, so each cause of rejection keeps its own value. JudgeLongReply and
 * JudgeShortReply walk a frame from its start byte to its end byte. Both hand the status byte to
 * JudgeStatus partway through. JudgeLongStart and JudgeShortInstead sort out the first bytes of a
 * reply before a full long frame is taken. None of the functions reads the port or keeps state
 * between calls.
 */
#include "telegram/reply_check.h"

namespace kavi {
namespace {

// One row of the status table: a set bit yields its verdict, and a shortOnly row is skipped when a
// long reply is judged.
struct StatusBit {
  uint8_t bit;
  ReplyVerdict verdict;
  bool shortOnly;
};

// In the order they are tested.
constexpr StatusBit kStatusBits[] = {
    {kStatusNotReady, ReplyVerdict::kNotReady, false},
    {kStatusAcknowledge, ReplyVerdict::kAcknowledge, false},
    {kStatusTransmissionError, ReplyVerdict::kTransmissionError, false},
    {kStatusServiceRequest, ReplyVerdict::kServiceRequest, true},
};

}  // namespace

// Rows are tried in table order, so the first set bit decides. Status 0x18 gives kNotReady rather
// than kAcknowledge. In a long reply 0x80 matches no row and gives kOk, as does any byte with none
// of the table's bits set.
ReplyVerdict JudgeStatus(uint8_t status, bool shortReply) {
  for (const StatusBit& entry : kStatusBits) {
    if (entry.shortOnly && !shortReply) continue;
    if ((status & entry.bit) != 0) return entry.verdict;
  }
  return ReplyVerdict::kOk;
}

LongStart JudgeLongStart(uint8_t first) {
  if (first == kLongStart) return LongStart::kLongFrame;
  if (first == kShortStart) return LongStart::kShortFrame;
  return LongStart::kNoFrame;
}

// The two bits are tested separately so that 0xA0 reaches kShortInsteadBoth before either
// single-bit verdict.
ReplyVerdict JudgeShortInstead(std::span<const uint8_t, 3> head) {
  const uint8_t status = head[kShortStatusByte];
  const bool error = (status & kStatusTransmissionError) != 0;
  const bool range = (status & kStatusServiceRequest) != 0;
  if (error && range) return ReplyVerdict::kShortInsteadBoth;
  if (error) return ReplyVerdict::kShortInsteadError;
  if (range) return ReplyVerdict::kShortInsteadRange;
  return ReplyVerdict::kShortInstead;
}

ReplyVerdict JudgeLongReply(std::span<const uint8_t> reply, uint8_t station,
                            uint8_t index, int32_t l) {
  // The size is checked first so every index used below lies inside the span. For L = 8 exactly 14
  // bytes must be present. An L of zero or less is refused because such a frame would have no
  // station byte to compare.
  if (l <= 0 || reply.size() != static_cast<std::size_t>(l) + kLongFrameBytes) {
    return ReplyVerdict::kIncomplete;
  }
  if (reply[0] != kLongStart) return ReplyVerdict::kWrongStart;
  if (reply[3] != kLongStart) return ReplyVerdict::kSecondStartMissing;
  if (reply[1] != l || reply[2] != l) return ReplyVerdict::kWrongLength;
  if (reply[kLongStationByte] != station) return ReplyVerdict::kWrongStation;

  // The status is judged before the index echo, the extension bytes and the checksum, so a
  // not-ready reply is reported as such even when those later bytes differ.
  const ReplyVerdict status = JudgeStatus(reply[kLongStatusByte], false);
  if (status != ReplyVerdict::kOk) return status;

  // A cycle-value reply carries values from byte 6 instead of an index echo, so neither the echo
  // nor the extension bytes are compared for it.
  if (!IsCycleValueIndex(index)) {
    if (reply[kLongIndexByte] != index) return ReplyVerdict::kWrongIndex;
    if (HasExtensionBytes(index)) {
      for (int32_t i = 0; i < 3; ++i) {
        if (reply[static_cast<std::size_t>(kLongIndexByte + 1 + i)] !=
            kExtensionBytes[i]) {
          return ReplyVerdict::kWrongExtension;
        }
      }
    }
  }
  // The checksum covers the L bytes that start at the station byte and sits right after them. For
  // L = 8: 01+00+10+01+01+00+34+12 gives 0x59 at byte 12, with the end byte at 13.
  const auto checksumAt = static_cast<std::size_t>(kLongHeadBytes + l);
  if (TelegramChecksum(&reply[kLongStationByte], l) != reply[checksumAt]) {
    return ReplyVerdict::kWrongChecksum;
  }
  if (reply[checksumAt + 1] != kEndByte) return ReplyVerdict::kWrongEndByte;
  return ReplyVerdict::kOk;
}

ReplyVerdict JudgeShortReply(std::span<const uint8_t, kShortLength> reply,
                             uint8_t station, uint8_t index) {
  if (reply[0] != kShortStart) return ReplyVerdict::kWrongStart;
  if (reply[kShortStationByte] != station) return ReplyVerdict::kWrongStation;
  // For the equipment-status read (F5) the status byte is the value itself, so its bits are never
  // turned into a complaint.
  if (index != kIndexStatus) {
    const ReplyVerdict status = JudgeStatus(reply[kShortStatusByte], true);
    if (status != ReplyVerdict::kOk) return status;
  }
  // The short checksum covers the station and status bytes only (bytes 1 and 2) and is stored at
  // byte 3.
  if (TelegramChecksum(&reply[kShortStationByte], 2) != reply[3]) {
    return ReplyVerdict::kWrongChecksum;
  }
  if (reply[4] != kEndByte) return ReplyVerdict::kWrongEndByte;
  return ReplyVerdict::kOk;
}

}  // namespace kavi

// The checks of the controller's replies, over bytes alone: each returns a
// verdict, one value per cause of rejection. What a verdict makes the
// driver log and do is decided by the receivers (receive.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "telegram/telegram.h"

namespace kavi {

enum class ReplyVerdict : uint8_t {
  kOk,
  kNothingExpected,     // the variable's width has no value to wait for
  kPortFailed,          // a read from the port failed
  kIncomplete,          // fewer bytes came than the frame needs
  kWrongStart,          // the first byte starts no frame that was due
  kShortInstead,        // a short frame where a long reply was due
  kShortInsteadError,   // ... whose status has the transmission-error bit
  kShortInsteadRange,   // ... whose status has the service-request bit
  kShortInsteadBoth,    // ... with both bits
  kSecondStartMissing,  // byte 3 of a long frame is not its start byte
  kWrongLength,         // the L bytes are not the length asked for
  kWrongStation,        // another station answered
  kNotReady,            // status 08: request disabled, equipment not ready
  kAcknowledge,         // status 10: instruction acknowledgement
  kTransmissionError,   // status 20
  kServiceRequest,      // status 80 (short replies only)
  kWrongIndex,          // the parameter index echo differs
  kWrongExtension,      // the 01 01 00 after the index differs
  kWrongChecksum,
  kWrongEndByte,
};

// What the first byte of an expected long reply begins.
enum class LongStart : uint8_t { kLongFrame, kShortFrame, kNoFrame };
LongStart JudgeLongStart(uint8_t first);

// A short frame's first three bytes (10 st status) where a long reply was
// due: the status says why.
ReplyVerdict JudgeShortInstead(std::span<const uint8_t, 3> head);

// A long reply of exactly l + 6 bytes, to a request for `index` of
// `station`.
ReplyVerdict JudgeLongReply(std::span<const uint8_t> reply, uint8_t station,
                            uint8_t index, int32_t l);

// A short reply of 5 bytes. The status of the equipment-status reply (F5)
// is its value, not a complaint.
ReplyVerdict JudgeShortReply(std::span<const uint8_t, kShortLength> reply,
                             uint8_t station, uint8_t index);

// The status bits, for long and short replies alike: the first bit of the
// table found set decides; 80 counts only in a short reply.
ReplyVerdict JudgeStatus(uint8_t status, bool shortReply);

}  // namespace kavi

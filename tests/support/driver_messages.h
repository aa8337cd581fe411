// The driver's messages as the tests expect them, written out here rather
// than taken from the driver's own literals, so that a changed text fails a
// test instead of silently changing what the tests expect.
#pragma once

namespace kavi::testing::msg {

// Lifecycle
inline constexpr const char* kBanner =
    "KAVIR> Gossen Metrawatt R2600/R2601 32bit driver installed Version 1.00";

// Send
inline constexpr const char* kNoSend = "KAVIR> SEND> Unable to send message.";

// Long replies (reads)
inline constexpr const char* kLongTimeout = "KAVIR> ReceiveLongSet() timeout";
// Each constant is compared with the driver's output in full, so wording and spacing must match
// exactly; where a text spans two lines, the compiler joins the adjacent literals into one string.
inline constexpr const char* kLongWrongLength =
    "KAVIR> ReceiveLongSet() wrong length reading";
inline constexpr const char* kLongWrongStart =
    "KAVIR> ReceiveLongSet() received wrong start character";
inline constexpr const char* kLongChecking =
    "KAVIR> ReceiveLongSet() error checking telegram";
// The trailing space after "ready" is part of the expected text, as it is in the other error-bit
// messages of both reply kinds.
inline constexpr const char* kLongNotReady =
    "KAVIR> ReceiveLongSet() error bit set : request disable, equipment not "
    "ready ";
inline constexpr const char* kLongAcknowledge =
    "KAVIR> ReceiveLongSet() error bit set : instruction acknowledgement ";
inline constexpr const char* kLongTransmission =
    "KAVIR> ReceiveLongSet() error bit set : transmission error ";
inline constexpr const char* kLongInternal =
    "KAVIR> ReceiveLongSet() Internal error";
inline constexpr const char* kLongValueRanges =
    "KAVIR> ReceiveLongSet() error, perhaps wrong value ranges";

// Short replies (writes)
inline constexpr const char* kShortTimeout = "KAVIR> ReceiveShortSet() timeout";
// The short-reply texts follow the long ones, but there is no wrong-start text for short replies,
// and a service-request text is added.
inline constexpr const char* kShortWrongLength =
    "KAVIR> ReceiveShortSet() wrong length reading";
inline constexpr const char* kShortChecking =
    "KAVIR> ReceiveShortSet() error checking telegram";
inline constexpr const char* kShortNotReady =
    "KAVIR> ReceiveShortSet() error bit set : request disable, equipment not "
    "ready ";
inline constexpr const char* kShortAcknowledge =
    "KAVIR> ReceiveShortSet() error bit set : instruction acknowledgement ";
inline constexpr const char* kShortTransmission =
    "KAVIR> ReceiveShortSet() error bit set : transmission error ";
// This is the only error-bit text worded as a warning, and it must be matched letter for letter as
// written here.
inline constexpr const char* kShortServiceRequest =
    "KAVIR> ReceiveShortSet() warning: error bit set : Sevice request ";

// Reads
inline constexpr const char* kReadRetry =
    "KAVIR> Read() error reading reply, retry ";
// Both retry texts end in a space; they differ by the step that failed, sending the request or
// reading the reply, and the write texts below follow the same pattern.
inline constexpr const char* kReadSendRetry =
    "KAVIR> Read() error sending request, retry ";
inline constexpr const char* kReadFailed = "KAVIR> Read() error reading reply";
inline constexpr const char* kReadInternal = "KAVIR> Read() Internal error";
inline constexpr const char* kStoreInternal =
    "KAVIR> StoreSingleData() Internal error";
// A read at station 0xFF is refused with this text, while the null-device test shows a write to FF
// returning KAVI_OK with no messages.
inline constexpr const char* kReadStationFF =
    "KAVIR> SingleRead() Error: trying to read although PLC-Address is 0xFF";

// Writes
inline constexpr const char* kWriteSendRetry =
    "KAVIR> WriteParameter() error sending request, retry ";
inline constexpr const char* kWriteReplyRetry =
    "KAVIR> WriteParameter() error reading reply, retry ";
inline constexpr const char* kWriteInternal =
    "KAVIR> WriteParameter() Internal error";
// Both texts concern data width: one refuses writes to 32-bit gates, the other says that only 8
// bits can be stored.
inline constexpr const char* kWriteNo32Bit =
    "KAVIR> WriteParameter() Error: Writing to 32-bit gates is not supported";
inline constexpr const char* kWriteOnly8Bit =
    "KAVIR> WriteParameter() Only 8 bit can be stored";
// The device-unable text and the write-not-kept text are the last two outcomes a write can report.
inline constexpr const char* kWriteNotAble =
    "KAVIR> WriteParameter() device not able or ready to do this job";
inline constexpr const char* kWriteNotKept =
    "KAVIR> WriteParameter() writing was not successful at the moment";

}  // namespace kavi::testing::msg

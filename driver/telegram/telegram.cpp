/*
 * Builds request telegrams in the short layout (10 st ctl cs 16) and the long layout (68 L L 68 st
 * ctl ... cs 16) in the fixed request buffer, computes their 8-bit checksum, and writes a finished
 * telegram to the instance's port. The public builders choose the control byte and check their
 * input, then the long ones share BuildLongRequest. Each builder reports the telegram's byte count
 * through length, and Send takes that count next together with the same buffer.
 */
#include "telegram/telegram.h"

#include "binding/host_log.h"
#include "binding/host_trace.h"
#include "serial/port.h"

namespace kavi {
namespace {

// The one layout of long requests, read and write alike. The caller has
// checked that dataCount fits.
int32_t BuildLongRequest(TelegramTarget target, uint8_t control,
                         const uint8_t* data, int32_t dataCount,
                         RequestBuffer& telegram) {
  // Writing starts at the station byte; the two L bytes are filled in later, once the body's size
  // is known.
  const uint8_t index = target.index;
  int32_t at = kLongStationByte;
  telegram[0] = kLongStart;
  telegram[3] = kLongStart;
  telegram[at++] = target.station;
  telegram[at++] = control;
  telegram[at++] = index;
  // Outside 0x30-0x3F the three extension bytes follow the index. A read of 0x10 therefore has L =
  // 6 and 12 bytes in all, while a read of 0x35 has L = 3 and 9 bytes.
  if (HasExtensionBytes(index)) {
    for (const uint8_t extension : kExtensionBytes) telegram[at++] = extension;
  }
  for (int32_t i = 0; i < dataCount; ++i) telegram[at++] = data[i];
  // L counts from the station byte through the last data byte. For a 2-byte write with extension
  // bytes that is 3 + 3 + 2 = 8, giving 14 bytes in all, which is kLongestRequest.
  const int32_t l = at - kLongHeadBytes;
  telegram[1] = static_cast<uint8_t>(l);
  telegram[2] = static_cast<uint8_t>(l);
  // The checksum lands at byte 4 + L and the end byte after it, so the returned count is L + 6.
  telegram[at++] = TelegramChecksum(&telegram[kLongStationByte], l);
  telegram[at++] = kEndByte;
  return at;
}

}  // namespace

uint8_t TelegramChecksum(const uint8_t* bytes, int32_t count) {
  // A null pointer or a count of zero or less sums nothing and gives 0.
  if (bytes == nullptr || count <= 0) return 0;
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += bytes[i];
  // The sum is accumulated in 32 bits and only its low byte is kept, so the checksum is the byte
  // sum modulo 256.
  return static_cast<uint8_t>(sum & 0xFF);
}

int32_t BuildRequestLongSet(TelegramTarget target, RequestBuffer& telegram,
                            int32_t& length) {
  length = BuildLongRequest(target, kControlRead, nullptr, 0, telegram);
  return 0;
}

int32_t BuildRequestShortSet(TelegramTarget target, RequestBuffer& telegram,
                             int32_t& length) {
  telegram[0] = kShortStart;
  telegram[1] = target.station;
  const uint8_t index = target.index;
  uint8_t control;
  // The control byte is chosen by index class: F0-F3 read, F4 reset, F5 status. Any other index
  // returns 1 with bytes 0 and 1 already written and length unchanged.
  if (IsCycleValueIndex(index)) {
    control = kControlRead;
  } else if (index == kIndexReset) {
    control = kControlReset;
  } else if (index == kIndexStatus) {
    control = kControlStatus;
  } else {
    Log(kLevelExchange, "KAVIR> BuildRequestShortSet() Internal error");
    return 1;
  }
  telegram[2] = control;
  // The checksum covers the station and control bytes, bytes 1 and 2.
  telegram[3] = TelegramChecksum(&telegram[1], 2);
  telegram[4] = kEndByte;
  length = kShortLength;
  return 0;
}

int32_t BuildRequestWrite(TelegramTarget target, const uint8_t* data,
                          int32_t count, RequestBuffer& telegram,
                          int32_t& length) {
  // At most kLongestWriteValue bytes are accepted, so a write with extension bytes stays within
  // kLongestRequest.
  if (data == nullptr || count < 1 || count > kLongestWriteValue) {
    Log(kLevelExchange, "KAVIR> BuildRequestWrite() Internal error");
    return 1;
  }
  length = BuildLongRequest(target, kControlWrite, data, count, telegram);
  return 0;
}

bool Send(const InstanceBlock& block, const RequestBuffer& telegram,
          int32_t length) {
  // A length outside the buffer is refused before the port is called.
  if (length <= 0 || length > KAVI_TX_BUFFER_SIZE) {
    Log(kLevelExchange, "KAVIR> SEND> Unable to send message.");
    return false;
  }
  const uint32_t count = static_cast<uint32_t>(length);
  uint32_t written = 0;
  const PortResult result =
      ComWrite(block.portHandle, telegram, count, &written);
  // What went out, as far as the port says; never past the telegram.
  Trace(kTraceRequest, telegram, written < count ? written : count);
  // A short write fails just as a port error does, since a partial telegram cannot be answered
  // correctly.
  if (result != kPortOk || written != count) {
    Log(kLevelExchange, "KAVIR> SEND> Unable to send message.");
    return false;
  }
  return true;
}

}  // namespace kavi

/*
 * Builds and parses telegrams of two shapes: a fixed-size short frame of start, station, control,
 * checksum and end byte, and a long frame of start, length twice, start again, station, control,
 * payload, checksum and end. The checksum is the low byte of the byte sum from the station through
 * the data. DecodeRequest checks a request step by step, names the first problem in reason and
 * fills a Request. The other helpers build replies, repair checksums after bytes are edited,
 * format hex for traces and convert little-endian numbers.
 */
#include "r2600sim/wire.h"

#include <algorithm>

namespace r2600sim {

// Example: 0x80 + 0x90 = 0x110, which keeps 0x10.
uint8_t Checksum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(sum & 0xFF);
}

// The checksum covers only the station and status bytes.
Bytes ShortReply(uint8_t station, uint8_t status) {
  Bytes frame{kShortStart, station, status, 0, kEnd};
  frame[3] = Checksum(std::span(frame).subspan(1, 2));
  return frame;
}

Bytes LongReply(uint8_t station, uint8_t status,
                std::span<const uint8_t> data) {
  // The length counts station, status and data. Example: 3 data bytes give length 5 and an 11-byte
  // frame, length + 6.
  const auto length = static_cast<uint8_t>(2 + data.size());
  Bytes frame;
  frame.reserve(data.size() + 8);
  for (uint8_t b : {kLongStart, length, length, kLongStart, station, status}) {
    frame.push_back(b);
  }
  for (uint8_t b : data) frame.push_back(b);
  frame.push_back(Checksum(std::span(frame).subspan(4, length)));
  frame.push_back(kEnd);
  return frame;
}

size_t StationOffset(uint8_t start) { return start == kLongStart ? 4 : 1; }
size_t StatusOffset(uint8_t start) { return start == kLongStart ? 5 : 2; }

// Recomputes the checksum in the second-to-last byte from the station onward, for frames whose
// bytes were changed. Frames too short to hold one are left as they are.
void FixChecksum(Bytes& frame) {
  if (frame.size() < kShortFrameSize) return;
  const size_t first = StationOffset(frame[0]);
  const size_t sum_at = frame.size() - 2;
  if (sum_at <= first) return;
  frame[sum_at] = Checksum(std::span(frame).subspan(first, sum_at - first));
}

// Example: bytes 0x0A, 0xFF become "0A FF".
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// On false only reason is meant; out may already hold the station.
bool DecodeRequest(std::span<const uint8_t> f, Request* out,
                   std::string* reason) {
  if (f.size() == kShortFrameSize && f[0] == kShortStart) {
    if (f[4] != kEnd) {
      *reason = "short frame without end byte";
      return false;
    }
    if (f[3] != Checksum(f.subspan(1, 2))) {
      *reason = "short frame with wrong checksum";
      return false;
    }
    out->station = f[1];
    switch (f[2]) {
      case kControlRead:
        out->kind = RequestKind::kReadCycle;
        out->index = kIndexCycleFirst;
        return true;
      case kControlReset:
        out->kind = RequestKind::kReset;
        out->index = kIndexReset;
        return true;
      case kControlStatus:
        out->kind = RequestKind::kReadStatus;
        out->index = kIndexStatus;
        return true;
      default:
        *reason = "short frame with unknown control byte";
        return false;
    }
  }
  if (f.size() < 6 || f[0] != kLongStart) {
    *reason = "not a telegram";
    return false;
  }
  const uint8_t length = f[1];
  // Total size is length + 6: four header bytes, length bytes, checksum and end byte.
  if (f[2] != length || f[3] != kLongStart || f.size() != length + 6u) {
    *reason = "long frame with inconsistent length";
    return false;
  }
  if (f[length + 5u] != kEnd) {
    *reason = "long frame without end byte";
    return false;
  }
  if (f[length + 4u] != Checksum(f.subspan(4, length))) {
    *reason = "long frame with wrong checksum";
    return false;
  }
  if (length < kMinRequestLength) {
    *reason = "long frame too short for a request";
    return false;
  }
  out->station = f[4];
  // The index sits right after the control byte; header counts the index plus any extension bytes.
  out->index = f[6];
  size_t header = 1;
  if (HasExtension(out->index)) {
    header += 3;
    if (length < 2 + header ||
        !std::equal(std::begin(kExtension), std::end(kExtension),
                    f.begin() + 7)) {
      *reason = "wrong extension bytes";
      return false;
    }
  }
  const std::span<const uint8_t> payload =
      f.subspan(6 + header, length - 2 - header);
  switch (f[5]) {
    case kControlRead:
      if (!payload.empty()) {
        *reason = "read request with data bytes";
        return false;
      }
      out->kind = RequestKind::kReadParameter;
      return true;
    case kControlWrite:
      if (payload.empty()) {
        *reason = "write request without data";
        return false;
      }
      out->kind = RequestKind::kWrite;
      // data is a view into f, valid only while the caller's frame lives.
      out->data = payload;
      return true;
    default:
      *reason = "long frame with unknown control byte";
      return false;
  }
}

uint32_t LittleEndian(std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  // Starts at the last byte, so 0x34, 0x12 gives 0x1234; beyond four bytes the earliest ones shift
  // out of the result.
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

// Lowest byte first; a count above 4 pads with zero bytes.
void PutLittleEndian(Bytes& out, uint32_t v, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    v >>= 8;
  }
}

}  // namespace r2600sim

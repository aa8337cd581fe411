// The port operations on a few bytes of memory: no system calls, no
// allocation, no record of calls.
#include <cstring>

#include "port_double.h"
#include "serial/port.h"

namespace kaviros::bench {
namespace {

// Size of the input buffer and of each canned reply, in bytes.
constexpr uint32_t kMaxBytes = 64;
constexpr uint32_t kMaxReplies = 4;
// The handle ComOpenDevice hands out; the other port calls ignore their handle argument.
constexpr kavi::PortHandle kHandle = 0x100;

// Input is consumed from inputAt up to inputLength; replies hold canned answers that ComWrite
// loads as input in turn, starting at nextReply.
struct MemoryLine {
  uint8_t input[kMaxBytes];
  uint32_t inputLength;
  uint32_t inputAt;
  uint8_t replies[kMaxReplies][kMaxBytes];
  uint32_t replyLengths[kMaxReplies];
  uint32_t replyCount;
  uint32_t nextReply;
};

// One line shared by every handle, so every driver instance in the process sees the same input and
// replies.
MemoryLine line;

void SetInput(const uint8_t* bytes, uint32_t count) {
  std::memcpy(line.input, bytes, count);
  line.inputLength = count;
  line.inputAt = 0;
}

}  // namespace

const char* PortDoubleName() { return "memory"; }

// Value-initializing clears the input, the replies and the reply cycle together.
void PortReset() { line = MemoryLine{}; }

void PortQueueInput(const Bytes& bytes) {
  SetInput(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A new set replaces any earlier one and the cycle restarts at its first reply.
void PortReplyToWrites(const std::vector<Bytes>& replies) {
  line.replyCount = 0;
  for (const Bytes& reply : replies) {
    const uint32_t at = line.replyCount++;
    std::memcpy(line.replies[at], reply.data(), reply.size());
    line.replyLengths[at] = static_cast<uint32_t>(reply.size());
  }
  line.nextReply = 0;
}

void PortOperationDone() {}

}  // namespace kaviros::bench

namespace kavi {

using kaviros::bench::line;

PortResult ComOpenDevice(const char*, const LineSettings&, uint16_t,
                         PortHandle* handleOut) {
  *handleOut = kaviros::bench::kHandle;
  return kPortOk;
}

PortResult ComClose(PortHandle) { return kPortOk; }

uint32_t ComSetReadTimeout(PortHandle, uint32_t) { return 1000; }

PortResult ComPurgeInput(PortHandle) {
  line.inputLength = 0;
  line.inputAt = 0;
  return kPortOk;
}

// Each write loads the next reply as input, round robin: with two replies, writes one, two and
// three load replies 0, 1 and 0. With no replies, the input is left as it is.
PortResult ComWrite(PortHandle, const uint8_t*, uint32_t count,
                    uint32_t* written) {
  if (written != nullptr) *written = count;
  if (line.replyCount != 0) {
    const uint32_t at = line.nextReply;
    line.nextReply = (at + 1) % line.replyCount;
    kaviros::bench::SetInput(line.replies[at], line.replyLengths[at]);
  }
  return kPortOk;
}

// Hands out at most the low 16 bits of `count`; once the input is used up it reports 0 bytes
// received and still returns kPortOk.
PortResult ComRead(PortHandle, uint8_t* buffer, uint32_t count,
                   uint32_t* received) {
  uint32_t take = line.inputLength - line.inputAt;
  if (take > (count & 0xFFFFu)) take = count & 0xFFFFu;
  std::memcpy(buffer, line.input + line.inputAt, take);
  line.inputAt += take;
  if (received != nullptr) *received = take;
  return kPortOk;
}

}  // namespace kavi

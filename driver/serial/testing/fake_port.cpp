/*
 * Records every backend call as a PortEvent and answers it from scripted state held in one
 * process-wide FakePort, to which the Com* functions at the end forward. Tests set results, fault
 * queues and replies, then inspect events, opens and openHandles. A complete write takes the next
 * queued reply, or else asks the responder, and appends it to the input queue; reads then drain
 * that queue within the count and the limits. Reset returns every field to its default between
 * tests.
 */
#include "serial/testing/fake_port.h"

#include <algorithm>
#include <cstring>

namespace kavi::testing {

FakePort& FakePort::Get() {
  // A function-local static: one instance for all Com* functions and tests, built on first use.
  static FakePort port;
  return port;
}

// Assigning a fresh object clears events, queues, the responder and input_ together; nextHandle
// restarts at 0x100.
void FakePort::Reset() { *this = FakePort{}; }

void FakePort::QueueInput(const Bytes& bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void FakePort::QueueReply(const Bytes& reply) { replies_.emplace_back(reply); }

// A nullopt entry uses up one write's turn, so the responder is not asked for that write.
void FakePort::QueueSilence() { replies_.emplace_back(std::nullopt); }

std::vector<Bytes> FakePort::Written() const {
  std::vector<Bytes> written;
  for (const PortEvent& event : events) {
    if (event.call == PortCall::Write) written.push_back(event.bytes);
  }
  return written;
}

int FakePort::Count(PortCall call) const {
  return static_cast<int>(std::count_if(
      events.begin(), events.end(),
      [call](const PortEvent& event) { return event.call == call; }));
}

PortResult FakePort::Open(const char* name, const LineSettings& line,
                          uint16_t flags, PortHandle* handleOut) {
  opens.push_back({name, line, flags});
  // The open is logged and recorded even when it fails.
  events.push_back({PortCall::Open, 0, {}, 0});
  if (openResult != kPortOk) {
    *handleOut = 0;
    return openResult;
  }
  if (exclusive && !openHandles.empty()) {
    *handleOut = 0;
    return kPortOpenFailed;
  }
  *handleOut = nextHandle;
  openHandles.insert(nextHandle);
  // Handles rise one per successful open: after Reset the first gets 0x100, the next 0x101.
  ++nextHandle;
  return kPortOk;
}

PortResult FakePort::Close(PortHandle handle) {
  events.push_back({PortCall::Close, handle, {}, 0});
  // A failing close leaves the handle in openHandles.
  if (closeResult != kPortOk) return closeResult;
  openHandles.erase(handle);
  return kPortOk;
}

uint32_t FakePort::SetReadTimeout(PortHandle handle, uint32_t timeout) {
  events.push_back({PortCall::SetReadTimeout, handle, {}, timeout});
  if (readTimeoutsFail) return 0;
  const uint32_t before = readTimeoutInForce;
  // 0 and 0xFFFFFFFF are logged but change nothing; the prior value is returned either way, e.g.
  // 1000 in force, set 250: returns 1000 and 250 is then in force.
  if (timeout != 0 && timeout != 0xFFFFFFFFu) readTimeoutInForce = timeout;
  return before;
}

PortResult FakePort::Purge(PortHandle handle) {
  events.push_back({PortCall::Purge, handle, {}, 0});
  if (purgeResult != kPortOk) return purgeResult;
  input_.clear();
  return kPortOk;
}

PortResult FakePort::Write(PortHandle handle, const uint8_t* buffer,
                           uint32_t count, uint32_t* written) {
  Bytes bytes(buffer, buffer + count);
  events.push_back({PortCall::Write, handle, bytes, count});
  // A failure ends the call before shortWrites is touched; a kPortOk entry is still popped and the
  // write goes on.
  if (!writeFailures.empty()) {
    const PortResult result = writeFailures.front();
    writeFailures.pop_front();
    if (result != kPortOk) return result;
  }
  uint32_t taken = count;
  if (!shortWrites.empty()) {
    taken = std::min(count, shortWrites.front());
    shortWrites.pop_front();
  }
  if (written != nullptr) *written = taken;
  // E.g. count 10 with shortWrites front 4 reports 4 written, returns kPortShortWrite and queues
  // no reply.
  if (taken != count) return kPortShortWrite;

  std::optional<Bytes> reply;
  // Queued replies come before the responder; a responder returning nullopt adds nothing.
  if (!replies_.empty()) {
    reply = replies_.front();
    replies_.pop_front();
  } else if (responder) {
    reply = responder(bytes);
  }
  if (reply) QueueInput(*reply);
  return kPortOk;
}

PortResult FakePort::Read(PortHandle handle, uint8_t* buffer, uint32_t count,
                          uint32_t* received) {
  if (received != nullptr) *received = 0;
  if (!readFailures.empty()) {
    const PortResult result = readFailures.front();
    readFailures.pop_front();
    if (result != kPortOk) {
      // A failing read is logged with no bytes and takes nothing from the input or readLimits.
      events.push_back({PortCall::Read, handle, {}, count});
      return result;
    }
  }
  // The smallest of the count masked to 16 bits, the queued input, readChunkLimit and the next
  // readLimits entry: count 8, 20 queued, chunk limit 5, readLimits front 3 gives 3.
  uint32_t take =
      std::min<uint32_t>(count & 0xFFFFu, static_cast<uint32_t>(input_.size()));
  if (readChunkLimit) take = std::min(take, *readChunkLimit);
  if (!readLimits.empty()) {
    take = std::min(take, readLimits.front());
    readLimits.pop_front();
  }
  // Guarded so a read that takes nothing never touches `buffer`.
  if (take > 0) std::memcpy(buffer, input_.data(), take);
  Bytes got(input_.begin(), input_.begin() + take);
  input_.erase(input_.begin(), input_.begin() + take);
  events.push_back({PortCall::Read, handle, got, count});
  if (received != nullptr) *received = take;
  return kPortOk;
}

}  // namespace kavi::testing

// The backend functions, routed to the fake.
namespace kavi {

// Defined here, these stand in for the platform backend when this file is linked; each forwards to
// the single FakePort.
PortResult ComOpenDevice(const char* name, const LineSettings& line,
                         uint16_t lineFlags, PortHandle* handleOut) {
  return testing::FakePort::Get().Open(name, line, lineFlags, handleOut);
}
PortResult ComClose(PortHandle handle) {
  return testing::FakePort::Get().Close(handle);
}
uint32_t ComSetReadTimeout(PortHandle handle, uint32_t timeout) {
  return testing::FakePort::Get().SetReadTimeout(handle, timeout);
}
PortResult ComPurgeInput(PortHandle handle) {
  return testing::FakePort::Get().Purge(handle);
}
PortResult ComWrite(PortHandle handle, const uint8_t* buffer, uint32_t count,
                    uint32_t* written) {
  return testing::FakePort::Get().Write(handle, buffer, count, written);
}
PortResult ComRead(PortHandle handle, uint8_t* buffer, uint32_t count,
                   uint32_t* received) {
  return testing::FakePort::Get().Read(handle, buffer, count, received);
}

}  // namespace kavi

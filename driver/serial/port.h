// The port operations: the only code that touches a serial port. Each is a
// thin synchronous layer over the platform; none logs, none keeps state.
#pragma once

#include <cstdint>

#include "kaviros/kaviros.h"

namespace kavi {

// The open port as kept in InstanceBlock.portHandle; 0 means no port.
using PortHandle = uint32_t;

// What a port operation answers; the codes are the port layer's own.
enum class PortResult : int32_t {
  kOk = 0,
  kOpenFailed = 1,    // ComOpenDevice: no device, or time-outs refused
  kPurgeFailed = 1,   // ComPurgeInput
  kShortWrite = 2,    // ComWrite: fewer bytes written than asked
  kStateFailed = 4,   // ComOpenDevice: state query failed, closed again
  kConfigFailed = 5,  // ComOpenDevice: configuration refused, closed again
  kSystemFailed = 7,  // ComClose, ComWrite, ComRead: the call failed
};
inline constexpr PortResult kPortOk = PortResult::kOk;
inline constexpr PortResult kPortOpenFailed = PortResult::kOpenFailed;
inline constexpr PortResult kPortPurgeFailed = PortResult::kPurgeFailed;
inline constexpr PortResult kPortShortWrite = PortResult::kShortWrite;
inline constexpr PortResult kPortStateFailed = PortResult::kStateFailed;
inline constexpr PortResult kPortConfigFailed = PortResult::kConfigFailed;
inline constexpr PortResult kPortSystemFailed = PortResult::kSystemFailed;

// Opens and configures the port named in the settings; 0 when that fails.
PortHandle ComOpen(const PortSettings& settings);

// Opens `name` and configures it from the line settings and lineFlags.
// Code 0 leaves an open handle in *handleOut; no other code leaves one open.
PortResult ComOpenDevice(const char* name, const LineSettings& line,
                         uint16_t lineFlags, PortHandle* handleOut);

PortResult ComClose(PortHandle handle);

// Makes `timeout` (milliseconds) the port's total read time-out; 0 and
// 0xFFFFFFFF change nothing. Returns the time-out in force before, or 0
// when the port's time-outs could not be read or written. The time-out
// belongs to the open port: every open starts it at 1000 ms, and nothing
// else changes it.
uint32_t ComSetReadTimeout(PortHandle handle, uint32_t timeout);

// Discards what the port has received and not yet been read.
PortResult ComPurgeInput(PortHandle handle);

// Writes count bytes; `written` (optional) receives the count written.
PortResult ComWrite(PortHandle handle, const uint8_t* buffer, uint32_t count,
                    uint32_t* written);

// Returns when count bytes have arrived or the total read time-out has
// passed since the call began, with what arrived in *received (optional).
// Only the low 16 bits of count are used.
PortResult ComRead(PortHandle handle, uint8_t* buffer, uint32_t count,
                   uint32_t* received);

// What a read needs to know of its line besides the handle, kept by the
// caller so that a read asks the system for nothing but bytes. The time-out
// is the port's own, not part of the pace. Windows ignores all of it.
struct ReadPace {
  uint32_t characterMicros;  // one character's line time; 0 unknown
  bool started;  // the reply has begun: the bytes asked for follow at the
                 // line's pace, else the read waits for its first byte
};

// The pace of the port an instance holds: the line time of its settings.
ReadPace ReadPaceOf(const InstanceBlock& block);

// ComRead with the line time the caller keeps.
PortResult ComReadPaced(PortHandle handle, const ReadPace& pace,
                        uint8_t* buffer, uint32_t count, uint32_t* received);

// The start of a reply of up to count bytes: waits for its first byte, then
// on POSIX for the line time of the rest, and takes in one read what has
// come by then, so that a whole reply costs one wait, one sleep and one
// read. Windows and the test ports take the first byte alone. *received may
// be short of count (or 0 when nothing came within the time-out); the
// caller reads the rest with ComReadPaced.
PortResult ComReadArrival(PortHandle handle, const ReadPace& pace,
                          uint8_t* buffer, uint32_t count, uint32_t* received);

}  // namespace kavi

// The port operations on the Win32 communication functions: each a thin
// synchronous layer over one system call, the open over a fixed sequence.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "serial/port.h"
#include "serial/port_config.h"

namespace kavi {
namespace {

// The flag word (fBinary .. fAbortOnError) follows DCBlength and BaudRate.
constexpr std::size_t kDcbFlagsOffset = 8;
// The flag word is copied by byte offset because its members are bit-fields; these checks tie that
// offset of 8 to the layout: BaudRate at 4 after the 4-byte DCBlength, and wReserved at 12, right
// after the 4-byte flag word.
static_assert(sizeof(DCB) == 28);
static_assert(offsetof(DCB, BaudRate) == 4);
static_assert(offsetof(DCB, wReserved) == 12);

// Reads the bit-fields as one 32-bit number through memcpy, so ConfigureDcbLine can work on them
// as plain bits without reading the DCB through a pointer of another type.
uint32_t FlagWord(const DCB& dcb) {
  uint32_t flags;
  std::memcpy(&flags,
              reinterpret_cast<const unsigned char*>(&dcb) + kDcbFlagsOffset,
              sizeof flags);
  return flags;
}

void SetFlagWord(DCB& dcb, uint32_t flags) {
  std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + kDcbFlagsOffset, &flags,
              sizeof flags);
}

// Handles are 32-bit values also in 64-bit processes; sign extension gives
// back the pseudo-handles too.
HANDLE SystemHandle(PortHandle handle) {
  // The int32_t step sign-extends: PortHandle 0xFFFFFFFF becomes the pointer value -1, not
  // 0x00000000FFFFFFFF, on a 64-bit build.
  return reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(handle)));
}

PortHandle PortHandleOf(HANDLE handle) {
  return static_cast<PortHandle>(reinterpret_cast<uintptr_t>(handle));
}

// Leaves *handleOut at 0 so the caller never keeps a closed handle; the result of CloseHandle is
// ignored, as the open has already failed with `result`.
PortResult CloseAfterFailure(HANDLE handle, PortHandle* handleOut,
                             PortResult result) {
  CloseHandle(handle);
  *handleOut = 0;
  return result;
}

}  // namespace

PortResult ComOpenDevice(const char* name, const LineSettings& line,
                         uint16_t lineFlags, PortHandle* handleOut) {
  *handleOut = 0;
  // Share mode 0 asks for exclusive access, so a second open of a port already held fails here
  // with kPortOpenFailed.
  const HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kPortOpenFailed;
  *handleOut = PortHandleOf(handle);
  // The null device is handed back as opened, with no comm state read or written.
  if (IsNullDeviceName(name)) return kPortOk;

  DCB dcb;
  // GetCommState needs DCBlength set; the rest is zeroed so no stale bytes reach the flag word.
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) {
    return CloseAfterFailure(handle, handleOut, kPortStateFailed);
  }
  // With lineFlags 0 the port keeps its current line settings, and neither time-outs nor queue
  // sizes are set.
  if (lineFlags == 0) return kPortOk;

  // ConfigureDcbLine gets the state in force and returns the values to write; only those fields
  // and the flag word are changed.
  const DcbLine wanted =
      ConfigureDcbLine({dcb.BaudRate, FlagWord(dcb), dcb.ByteSize, dcb.Parity,
                        dcb.StopBits, static_cast<uint8_t>(dcb.ErrorChar)},
                       line, lineFlags);
  dcb.BaudRate = wanted.baudRate;
  dcb.ByteSize = wanted.byteSize;
  dcb.Parity = wanted.parity;
  dcb.StopBits = wanted.stopBits;

  // All other time-out fields stay zero, so a read waits up to ReadTotalTimeoutConstant
  // milliseconds in all and then returns with whatever has arrived.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = kOpenReadTimeout;
  if (!SetCommTimeouts(handle, &timeouts)) {
    return CloseAfterFailure(handle, handleOut, kPortOpenFailed);
  }

  dcb.ErrorChar = static_cast<char>(wanted.errorChar);
  SetFlagWord(dcb, wanted.flags);
  if (!SetCommState(handle, &dcb)) {
    return CloseAfterFailure(handle, handleOut, kPortConfigFailed);
  }
  // The system's queue sizes do as well when it refuses these.
  SetupComm(handle, kPortQueueSize, kPortQueueSize);
  return kPortOk;
}

PortResult ComClose(PortHandle handle) {
  return CloseHandle(SystemHandle(handle)) ? kPortOk : kPortSystemFailed;
}

// Returns the constant in force before the call so the caller can restore it; 0 means the
// time-outs could not be read or written. ReadTimeoutChanges decides whether the new value is
// written at all.
uint32_t ComSetReadTimeout(PortHandle handle, uint32_t timeout) {
  const HANDLE port = SystemHandle(handle);
  COMMTIMEOUTS timeouts;
  if (!GetCommTimeouts(port, &timeouts)) return 0;
  const uint32_t inForce = timeouts.ReadTotalTimeoutConstant;
  if (ReadTimeoutChanges(inForce, timeout)) {
    timeouts.ReadTotalTimeoutConstant = timeout;
    if (!SetCommTimeouts(port, &timeouts)) return 0;
  }
  return inForce;
}

PortResult ComPurgeInput(PortHandle handle) {
  return PurgeComm(SystemHandle(handle), PURGE_RXCLEAR) ? kPortOk
                                                        : kPortPurgeFailed;
}

PortResult ComWrite(PortHandle handle, const uint8_t* buffer, uint32_t count,
                    uint32_t* written) {
  DWORD done = 0;
  if (!WriteFile(SystemHandle(handle), buffer, count, &done, nullptr)) {
    return kPortSystemFailed;
  }
  if (written != nullptr) *written = done;
  // `written` may be null; a partial write still reports its byte count and returns
  // kPortShortWrite.
  return done == count ? kPortOk : kPortShortWrite;
}

PortResult ComRead(PortHandle handle, uint8_t* buffer, uint32_t count,
                   uint32_t* received) {
  // Zeroed first so a failed read reports 0 bytes.
  if (received != nullptr) *received = 0;
  DWORD done = 0;
  // The count is masked to 16 bits: a count of 0x10005 reads at most 5 bytes.
  if (!ReadFile(SystemHandle(handle), buffer, count & 0xFFFFu, &done,
                nullptr)) {
    return kPortSystemFailed;
  }
  if (received != nullptr) *received = done;
  return kPortOk;
}

}  // namespace kavi

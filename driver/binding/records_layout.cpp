// Compile-time checks of every record shared with the host: field order,
// widths and, on 32-bit Windows, the exact byte offsets the host uses.
#include <cstddef>

#include "kaviros/kaviros.h"

namespace {

// True only where pointers are 4 bytes wide; every other pointer width is checked against the wide
// column of At.
constexpr bool kIs32Bit = sizeof(void*) == 4;

// Records without pointers are the same on every platform.
static_assert(sizeof(LineSettings) == 8);
// Four 2-byte fields packed back to back, which is why the record is exactly 8 bytes with no
// padding between them.
static_assert(offsetof(LineSettings, baudRate) == 0);
static_assert(offsetof(LineSettings, byteSize) == 2);
static_assert(offsetof(LineSettings, stopBits) == 4);
static_assert(offsetof(LineSettings, parity) == 6);

// A 12-byte portName, then usePort, readTimeout and the 8-byte line record: 12 + 4 + 4 + 8 = 28.
static_assert(sizeof(ColdStartParams) == 28);
static_assert(offsetof(ColdStartParams, portName) == 0);
static_assert(offsetof(ColdStartParams, usePort) == 12);
static_assert(offsetof(ColdStartParams, readTimeout) == 16);
static_assert(offsetof(ColdStartParams, line) == 20);

// The cold-start record without usePort, so readTimeout and line each sit 4 bytes lower: 12 + 4 +
// 8 = 24.
static_assert(sizeof(ChangeParams) == 24);
static_assert(offsetof(ChangeParams, portName) == 0);
static_assert(offsetof(ChangeParams, readTimeout) == 12);
static_assert(offsetof(ChangeParams, line) == 16);

// No tail padding, because every member is a char or a 2-byte field; txBuffer in InstanceBlock
// starts exactly where these 22 bytes end.
static_assert(sizeof(PortSettings) == 22);
static_assert(offsetof(PortSettings, portName) == 0);
static_assert(offsetof(PortSettings, line) == 12);
static_assert(offsetof(PortSettings, lineFlags) == 20);

// 256 two-byte gate widths fill bytes 0 to 512. The handle takes the 4 bytes from 520 to 524 on
// every platform, and txBuffer starts at 524 + 22 = 546, which leaves it 50 bytes before rxBuffer.
static_assert(sizeof(InstanceBlock) == KAVI_INSTANCE_SIZE);
static_assert(offsetof(InstanceBlock, gateTypes) == 0);
static_assert(offsetof(InstanceBlock, readTimeout) == 512);
static_assert(offsetof(InstanceBlock, portOpen) == 516);
static_assert(offsetof(InstanceBlock, portHandle) == 520);
static_assert(offsetof(InstanceBlock, portSettings) == 524);
static_assert(offsetof(InstanceBlock, txBuffer) == 546);
static_assert(offsetof(InstanceBlock, rxBuffer) == 596);

// Records with pointers: natural layout with native pointers everywhere,
// the exact 32-bit offsets where pointers are 32 bits wide.
template <bool Narrow>
constexpr std::size_t At(std::size_t narrow, std::size_t wide) {
  return Narrow ? narrow : wide;
}

static_assert(offsetof(CallBlock, instance) == 0);
static_assert(offsetof(CallBlock, command) == At<kIs32Bit>(4, 8));
static_assert(offsetof(CallBlock, hostReserved) == At<kIs32Bit>(8, 12));
// On 32 bits hostReserved fills 8 bytes, from 8 to 16. On 64 bits it starts at 12, right after the
// 4-byte command, and params moves to the 8-byte boundary at 24.
static_assert(offsetof(CallBlock, params) == At<kIs32Bit>(16, 24));
static_assert(sizeof(CallBlock) == At<kIs32Bit>(20, 32));

static_assert(offsetof(DriverInfo, fixedA) == 0);
// On 64 bits, fixedA is followed by 4 bytes of padding, so deviceName is pointer-aligned at 8; the
// fields end at 44, and the size is rounded up to 48.
static_assert(offsetof(DriverInfo, deviceName) == At<kIs32Bit>(4, 8));
static_assert(offsetof(DriverInfo, banner) == At<kIs32Bit>(8, 16));
static_assert(offsetof(DriverInfo, instanceSize) == At<kIs32Bit>(12, 24));
static_assert(offsetof(DriverInfo, fixedB) == At<kIs32Bit>(16, 28));
static_assert(offsetof(DriverInfo, line) == At<kIs32Bit>(20, 32));
static_assert(offsetof(DriverInfo, fixedC) == At<kIs32Bit>(28, 40));
static_assert(sizeof(DriverInfo) == At<kIs32Bit>(32, 48));

static_assert(offsetof(ParseRequest, address) == 0);
// Only the one pointer differs, so on 64 bits every later field sits exactly 4 bytes further in,
// and 36 rounds up to 40.
static_assert(offsetof(ParseRequest, hostReserved) == At<kIs32Bit>(4, 8));
static_assert(offsetof(ParseRequest, dataType) == At<kIs32Bit>(8, 12));
static_assert(offsetof(ParseRequest, blockSize) == At<kIs32Bit>(12, 16));
static_assert(offsetof(ParseRequest, plcAddress) == At<kIs32Bit>(16, 20));
static_assert(offsetof(ParseRequest, gateWidth) == At<kIs32Bit>(20, 24));
static_assert(offsetof(ParseRequest, paramIndex) == At<kIs32Bit>(24, 28));
static_assert(offsetof(ParseRequest, bitNumber) == At<kIs32Bit>(28, 32));
static_assert(offsetof(ParseRequest, valueBits) == At<kIs32Bit>(32, 36));
static_assert(sizeof(ParseRequest) == At<kIs32Bit>(36, 40));

static_assert(offsetof(IoRequest, address) == 0);
static_assert(offsetof(IoRequest, hostReserved1) == At<kIs32Bit>(4, 8));
static_assert(offsetof(IoRequest, plcAddress) == At<kIs32Bit>(8, 12));
static_assert(offsetof(IoRequest, gateWidth) == At<kIs32Bit>(12, 16));
static_assert(offsetof(IoRequest, paramIndex) == At<kIs32Bit>(16, 20));
static_assert(offsetof(IoRequest, bitNumber) == At<kIs32Bit>(20, 24));
static_assert(offsetof(IoRequest, valueBits) == At<kIs32Bit>(24, 28));
static_assert(offsetof(IoRequest, dataType) == At<kIs32Bit>(28, 32));
static_assert(offsetof(IoRequest, hostReserved2) == At<kIs32Bit>(32, 36));
// value fills the record's last 4 bytes on 32 bits and its last 8 on 64, so it is as wide as a
// pointer.
static_assert(offsetof(IoRequest, value) == At<kIs32Bit>(40, 48));
static_assert(sizeof(IoRequest) == At<kIs32Bit>(44, 56));

static_assert(sizeof(ValueSlot) == 8);
// Within the 8-byte slot, single.word sits 2 bytes in, not at the start.
static_assert(offsetof(ValueSlot, single.word) == 2);

}  // namespace

// A stand-in driver library for the host's tests: the same entry and
// records as the real one, answers that follow from its input alone, and
// every field it was given echoed in its messages so that tests see what
// the host passed. The controller it plays keeps its values in the
// instance block.
//
// Behaviour worth knowing in tests:
// - Port "missing" cannot be opened; the digits at the end of a port name
//   ("fake7") become the instance's id, shown in its read messages.
// - Addresses: 4 hex digits (station, index) or 6 with a decimal bit number.
//   Index 0x21 is 32 bits wide, 0x35, 0xF2, 0xF4, 0xF5 8 bits, 0x0A absent,
//   every other 16 bits.
// - Index 0xEE never answers (five retries, result 2); 0xED is refused by
//   the controller (result 1); 0xEC gets result 7, which no driver should
//   give.
// - Stations E0 to EF never answer, and at 150 baud no station does.
// - WarmStart logs from a thread of its own, outside the host's call.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kaviros/kaviros.h"

// C linkage and default visibility let the journal functions below be found by name with dlsym.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Resolved from the host if it defines it, as the real driver does.
extern "C" __attribute__((weak)) void melbax_trace(int32_t direction,
                                                   const uint8_t* bytes,
                                                   uint32_t count);

namespace {

// ColdStart writes this marker into the block, and every command that needs a started block checks
// it first.
constexpr uint32_t kStarted = 0x5EED;
constexpr int32_t kSilentIndex = 0xEE;
constexpr int32_t kRefusingIndex = 0xED;
constexpr int32_t kOddResultIndex = 0xEC;

// The whole state of one instance, held in the memory the host allocates with the size GetKaviInfo
// reports, so instances do not share values or ports.
struct FakeBlock {
  uint32_t started;
  int32_t id;
  uint32_t portOpen;
  uint32_t readTimeout;
  char portName[KAVI_PORT_NAME_SIZE];
  LineSettings line;
  // Indexed by the low byte of the parameter index, so any index 00 to FF has a slot.
  uint16_t values[256];
  uint32_t wide;  // parameter 0x21
  uint8_t last;   // the block's last byte: shows the host allocated it all
};

// Shared by every instance and thread that calls KaviMain, so every access takes journalMutex.
std::mutex journalMutex;
std::vector<uint32_t> journal;

void Log(int32_t level, const char* format, ...) {
  // Texts longer than the 512-byte buffer are cut by vsnprintf before they reach the host.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The formatted text is passed as an argument to "%s", so a percent sign in it is not read as a
  // conversion.
  melbax_err(level, "%s", text);
}

void Trace(int32_t direction, std::initializer_list<uint8_t> bytes) {
  // The weak declaration leaves melbax_trace null when nothing defines it, so it is checked before
  // each call.
  if (melbax_trace) melbax_trace(direction, bytes.begin(), bytes.size());
}

int32_t Width(int32_t index) {
  switch (index) {
    case 0x21:
      return KAVI_GATE_32BIT;
    case 0x35:
    case 0xF2:
    case 0xF4:
    case 0xF5:
      return KAVI_GATE_8BIT;
    case 0x0A:
      return KAVI_GATE_NONE;
    default:
      return KAVI_GATE_16BIT;
  }
}

// Reads the decimal digits at the end of the name: fake17 gives 17, and a name with no trailing
// digits gives 0.
int32_t IdOf(const char* name) {
  const size_t length = strnlen(name, KAVI_PORT_NAME_SIZE);
  size_t first = length;
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9') {
    --first;
  }
  int32_t id = 0;
  for (size_t i = first; i < length; ++i) id = id * 10 + (name[i] - '0');
  return id;
}

// Gives -1 for anything not a hex digit, which callers test for with a comparison against 0.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Open(FakeBlock& block, const char* name) {
  // The name "missing" is the one port that never opens.
  if (std::strcmp(name, "missing") == 0) return false;
  std::memcpy(block.portName, name, KAVI_PORT_NAME_SIZE);
  // Terminating the last byte keeps portName a string even when the given name fills the whole
  // buffer.
  block.portName[KAVI_PORT_NAME_SIZE - 1] = '\0';
  block.id = IdOf(block.portName);
  block.portOpen = 1;
  return true;
}

int32_t GetKaviInfo(CallBlock* call) {
  // The instance is not used here; the record to fill comes in params, and its strings are
  // literals that stay valid after the call returns.
  auto* info = static_cast<DriverInfo*>(call->params);
  info->fixedA = 70;
  info->deviceName = "Fake controller";
  info->banner = "\n-- fake driver --\n";
  info->instanceSize = sizeof(FakeBlock);
  info->fixedB = 4;
  info->line = {4800, 7, 2, 1};
  info->fixedC = 1;
  return KAVI_OK;
}

int32_t ColdStart(FakeBlock& block, const ColdStartParams& params) {
  // Clearing the whole block first drops any earlier port and values, so a second ColdStart starts
  // over.
  std::memset(&block, 0, sizeof block);
  block.started = kStarted;
  block.last = 0x7E;
  block.readTimeout = params.readTimeout;
  // Each parameter holds its own index unless set below, so reading parameter 0x42 gives 0x42.
  for (int i = 0; i < 256; ++i) block.values[i] = static_cast<uint16_t>(i);
  block.values[0x10] = 0x1234;
  block.values[0x35] = 0x85;
  block.values[0xF0] = 0x1234;
  block.values[0xF1] = 0x5678;
  block.values[0xF2] = 0x9C;
  block.values[0xF3] = 0x4321;
  block.values[0xF5] = 0x88;
  block.wide = 123456;
  // Without usePort the block is started but the port stays closed, so reads and writes are
  // refused until a port is opened.
  if (params.usePort == 0) return KAVI_OK;
  block.line = params.line;
  if (!Open(block, params.portName)) {
    Log(KAVI_LEVEL_SETUP, "FAKE> ColdStart() error opening COM port");
    return KAVI_SEVERE;
  }
  Log(KAVI_LEVEL_SETUP,
      "FAKE> ColdStart() opened %s baud=%d bits=%u stop=%u parity=%u "
      "timeout=%u",
      block.portName, params.line.baudRate, params.line.byteSize,
      params.line.stopBits, params.line.parity, params.readTimeout);
  return KAVI_OK;
}

int32_t SingleAddressParser(const FakeBlock&, ParseRequest& request) {
  const char* address = request.address;
  const size_t length = std::strlen(address);
  // The first four characters must be hex and characters five and six decimal: 1a2B15 gives
  // station 0x1A, index 0x2B and bit 15.
  bool legal = length == 4 || length == 6;
  for (size_t i = 0; legal && i < length; ++i) {
    legal =
        i < 4 ? Hex(address[i]) >= 0 : address[i] >= '0' && address[i] <= '9';
  }
  if (!legal) {
    Log(KAVI_LEVEL_SETUP,
        "FAKE> ParseAddress() found illegal character in address string");
    return KAVI_REFUSED;
  }
  request.plcAddress = Hex(address[0]) * 16 + Hex(address[1]);
  request.paramIndex = Hex(address[2]) * 16 + Hex(address[3]);
  const int32_t width = Width(request.paramIndex);
  // The type must fit the parameter's width: 16-bit types take 8- or 16-bit parameters, int32
  // takes only the 32-bit one, and a bit needs six characters.
  switch (request.dataType) {
    case KAVI_TYPE_UINT16:
    case KAVI_TYPE_INT16:
      if (width != 1 && width != 2) {
        Log(KAVI_LEVEL_SETUP, "FAKE> ParseAddress() gate type invalid");
        return KAVI_REFUSED;
      }
      request.valueBits = 16;
      break;
    case KAVI_TYPE_INT32:
      if (width != 3) {
        Log(KAVI_LEVEL_SETUP, "FAKE> ParseAddress() gate type invalid");
        return KAVI_REFUSED;
      }
      request.valueBits = 32;
      break;
    case KAVI_TYPE_BIT:
      if (length != 6) {
        Log(KAVI_LEVEL_SETUP,
            "FAKE> ParseAddress() unable to read the bit number");
        return KAVI_REFUSED;
      }
      request.valueBits = 1;
      break;
    default:
      Log(KAVI_LEVEL_EXCHANGE, "FAKE> Parse Address() Internal error");
      return KAVI_REFUSED;
  }
  // Checked after the type, so a six-character address of any type but bit is refused here even
  // when its width fits.
  if (request.dataType != KAVI_TYPE_BIT && length == 6) {
    Log(KAVI_LEVEL_SETUP, "FAKE> ParseAddress() bit number for an analog");
    return KAVI_REFUSED;
  }
  request.gateWidth = width;
  // Two decimal digits give the bit, as 15 from "15"; a four-character address has none, shown as
  // -1.
  request.bitNumber =
      length == 6 ? (address[4] - '0') * 10 + address[5] - '0' : -1;
  return KAVI_OK;
}

int32_t BlockAddressParser(const FakeBlock&, ParseRequest& request) {
  // Only blocks of four values are taken, and anything after the first four characters of the
  // address is ignored.
  if (request.blockSize != 4) {
    Log(KAVI_LEVEL_SETUP, "FAKE> BlockAddressParser() blocksize %d",
        request.blockSize);
    return KAVI_REFUSED;
  }
  const char* address = request.address;
  if (std::strlen(address) < 4 || Hex(address[0]) < 0 || Hex(address[1]) < 0 ||
      Hex(address[2]) != 0xF || Hex(address[3]) != 0) {
    Log(KAVI_LEVEL_SETUP,
        "FAKE> BlockAddressParser() only a block beginning at F0 is allowed");
    return KAVI_REFUSED;
  }
  request.plcAddress = Hex(address[0]) * 16 + Hex(address[1]);
  request.paramIndex = 0xF0;
  // A block always reads parameters F0 to F3 as 16-bit values, whatever the request asked.
  request.gateWidth = 2;
  request.valueBits = 16;
  request.bitNumber = -1;
  return KAVI_OK;
}

void Echo(const char* command, const FakeBlock& block,
          const IoRequest& request) {
  // Logs every field the host passed, so tests can check them in the messages.
  Log(KAVI_LEVEL_EXCHANGE,
      "FAKE> %s() id=%d address=%s station=%x width=%d pi=%x bit=%d "
      "bits=%d type=%d",
      command, block.id, request.address, request.plcAddress, request.gateWidth,
      request.paramIndex, request.bitNumber, request.valueBits,
      request.dataType);
}

// Errors every exchange may meet, by index.
int32_t Exchange(const char* command, const IoRequest& request) {
  // The sent telegram is traced before any outcome is chosen, so even a parameter that never
  // answers shows a send.
  Trace(0, {0x10, static_cast<uint8_t>(request.plcAddress), 0x89,
            static_cast<uint8_t>(request.paramIndex), 0x16});
  if (request.paramIndex == kSilentIndex) {
    // A silent parameter logs five failed reply reads and traces nothing received.
    for (int32_t attempt = 1; attempt <= 5; ++attempt) {
      Log(KAVI_LEVEL_EXCHANGE, "FAKE> %s() error reading reply, retry %d",
          command, attempt);
    }
    return KAVI_SEVERE;
  }
  Trace(1, {0x10, static_cast<uint8_t>(request.plcAddress), 0x00, 0x00, 0x16});
  // Result 7 comes back with no message at all, after a normal exchange.
  if (request.paramIndex == kOddResultIndex) return 7;
  if (request.paramIndex == kRefusingIndex) {
    Log(KAVI_LEVEL_EXCHANGE, "FAKE> %s() equipment not ready", command);
    return KAVI_REFUSED;
  }
  // Zero means success, which lets callers write if (result) to pass any failure on.
  return KAVI_OK;
}

int32_t SingleRead(FakeBlock& block, const IoRequest& request) {
  if (block.portOpen == 0) {
    Log(KAVI_LEVEL_SETUP, "FAKE> SingleRead() com-port is not open");
    return KAVI_REFUSED;
  }
  Echo("SingleRead", block, request);
  // Stations E0 to EF, for example 0xE7, where 0xE7 & 0xF0 is 0xE0, and every station at 150 baud
  // are sent through the silent parameter, so they fail with its five retries.
  if ((request.plcAddress & 0xF0) == 0xE0 || block.line.baudRate == 150) {
    IoRequest silent = request;
    silent.paramIndex = kSilentIndex;
    return Exchange("SingleRead", silent);
  }
  // A failed exchange returns before the slot is touched, so the host's value is left as it was.
  if (const int32_t result = Exchange("SingleRead", request)) return result;
  auto* slot = static_cast<ValueSlot*>(request.value);
  const uint16_t word = block.values[request.paramIndex & 0xFF];
  const int32_t bit = request.bitNumber;
  // An 8-bit parameter yields its low byte, sign-extended for int16: 0x85 at parameter 35 reads as
  // 0xFF85.
  if (request.valueBits == 16 && request.gateWidth == 1) {
    uint16_t byte = word & 0xFF;
    if (request.dataType == KAVI_TYPE_INT16 && (byte & 0x80)) byte |= 0xFF00;
    slot->single.word = byte;
  } else if (request.valueBits == 16) {
    slot->single.word = word;
  } else if (request.valueBits == 32) {
    slot->dword = block.wide;
  } else if (request.valueBits == 1 && request.gateWidth == 3) {
    // A bit of the 32-bit parameter comes from wide, so bit 0 of 123456 reads 0.
    slot->dword = (block.wide >> bit) & 1u;
  } else if (request.valueBits == 1) {
    // Bit 2 of 0x1234 at parameter 10 is (0x1234 >> 2) & 1, which is 1.
    slot->single.word = static_cast<uint16_t>((word >> bit) & 1u);
  }
  return KAVI_OK;
}

int32_t BlockRead(FakeBlock& block, const IoRequest& request) {
  if (block.portOpen == 0) {
    Log(KAVI_LEVEL_SETUP, "FAKE> BlockRead() com-port is not open");
    return KAVI_REFUSED;
  }
  Echo("BlockRead", block, request);
  if (const int32_t result = Exchange("BlockRead", request)) return result;
  auto* slot = static_cast<ValueSlot*>(request.value);
  slot->block[0] = block.values[0xF0];
  slot->block[1] = block.values[0xF1];
  // The value at F2 is sign-extended from its low byte, so 0x9C becomes 0xFF9C.
  slot->block[2] = static_cast<uint16_t>(
      static_cast<int16_t>(static_cast<int8_t>(block.values[0xF2] & 0xFF)));
  slot->block[3] = block.values[0xF3];
  return KAVI_OK;
}

int32_t SingleWrite(FakeBlock& block, const IoRequest& request) {
  if (block.portOpen == 0) {
    Log(KAVI_LEVEL_SETUP, "FAKE> SingleWrite() com-port is not open");
    return KAVI_REFUSED;
  }
  const auto* slot = static_cast<const ValueSlot*>(request.value);
  const int32_t index = request.paramIndex & 0xFF;
  // Writing F4 resets the equipment: it succeeds with a log line only, and no exchange is traced.
  if (index == 0xF4) {
    Log(KAVI_LEVEL_EXCHANGE, "FAKE> ResetEquipment() id=%d station=%x",
        block.id, request.plcAddress);
    return KAVI_OK;
  }
  // Cycle values F0 to F3 and status F5 are refused before any exchange, so no telegram is traced.
  if ((index >= 0xF0 && index <= 0xF3) || index == 0xF5) {
    Log(KAVI_LEVEL_EXCHANGE, "FAKE> SingleWrite() Error:Try to write %x",
        index);
    return KAVI_REFUSED;
  }
  if (request.valueBits == 32) {
    Log(KAVI_LEVEL_EXCHANGE,
        "FAKE> WriteParameter() Error: Writing to 32-bit gates is not "
        "supported");
    return KAVI_REFUSED;
  }
  // The log shows both the word and hostKept, so tests see every value the host put in the slot.
  Log(KAVI_LEVEL_EXCHANGE,
      "FAKE> SingleWrite() id=%d station=%x pi=%x bit=%d word=%x kept=%x",
      block.id, request.plcAddress, index, request.bitNumber, slot->single.word,
      slot->single.hostKept);
  if (const int32_t result = Exchange("SingleWrite", request)) return result;
  // A bit write changes one bit and keeps the rest: setting bit 0 of 0x1234 leaves 0x1235.
  if (request.valueBits == 1) {
    const auto mask = static_cast<uint16_t>(1u << request.bitNumber);
    block.values[index] = static_cast<uint16_t>((block.values[index] & ~mask) |
                                                (slot->single.word ? mask : 0));
  } else {
    block.values[index] = slot->single.word;
  }
  return KAVI_OK;
}

int32_t ReOpenCom(FakeBlock& block) {
  // Refuses while the port is still open, so it only succeeds after KAVI_CLOSE_COM, and it reopens
  // the name last opened.
  if (block.portOpen != 0 || !Open(block, block.portName)) {
    Log(KAVI_LEVEL_EXCHANGE, "FAKE> ReOpenCom() opening COM port failed");
    return KAVI_SEVERE;
  }
  return KAVI_OK;
}

int32_t ChangeKaviParams(FakeBlock& block, const ChangeParams& params) {
  Log(KAVI_LEVEL_EXCHANGE,
      "FAKE> ChangeKaviParams() port=%s timeout=%u baud=%d bits=%u stop=%u "
      "parity=%u",
      params.portName, params.readTimeout, params.line.baudRate,
      params.line.byteSize, params.line.stopBits, params.line.parity);
  // A read timeout of 0 or 0xFFFFFFFF keeps the old one, and a baud rate of 0 keeps the whole line
  // setting.
  if (params.readTimeout != 0 && params.readTimeout != 0xFFFFFFFF) {
    block.readTimeout = params.readTimeout;
  }
  if (params.line.baudRate != 0) block.line = params.line;
  // The old port is closed before the new one is tried, so a failed open leaves the instance with
  // no port.
  block.portOpen = 0;
  if (!Open(block, params.portName)) {
    Log(KAVI_LEVEL_SETUP, "FAKE> ChangeKaviParams() open new COM port failed");
    return KAVI_SEVERE;
  }
  return KAVI_OK;
}

int32_t WarmStart() {
  // The thread is joined, so the message is logged before the call returns, but from a thread
  // other than the caller's.
  std::thread([] {
    Log(KAVI_LEVEL_EXCHANGE, "FAKE> from a driver thread");
  }).join();
  return KAVI_OK;
}

}  // namespace

extern "C" int32_t KAVI_API KaviMain(CallBlock* call) {
  {
    std::lock_guard lock(journalMutex);
    journal.push_back(call->command);
  }
  auto* block = static_cast<FakeBlock*>(call->instance);
  // These four commands run without a started block; ColdStart is the one that starts it.
  switch (call->command) {
    case KAVI_GET_KAVI_INFO:
      return GetKaviInfo(call);
    case KAVI_WARM_START:
      return WarmStart();
    case KAVI_END_KAVI:
      return KAVI_OK;
    case KAVI_COLD_START:
      return ColdStart(*block,
                       *static_cast<const ColdStartParams*>(call->params));
    default:
      break;
  }
  if (block == nullptr || block->started != kStarted) {
    Log(KAVI_LEVEL_SETUP, "FAKE> command %u before ColdStart", call->command);
    return KAVI_SEVERE;
  }
  switch (call->command) {
    case KAVI_SINGLE_ADDRESS_PARSER:
      return SingleAddressParser(*block,
                                 *static_cast<ParseRequest*>(call->params));
    case KAVI_BLOCK_ADDRESS_PARSER:
      return BlockAddressParser(*block,
                                *static_cast<ParseRequest*>(call->params));
    case KAVI_SINGLE_READ:
      return SingleRead(*block, *static_cast<IoRequest*>(call->params));
    case KAVI_BLOCK_READ:
      return BlockRead(*block, *static_cast<IoRequest*>(call->params));
    case KAVI_SINGLE_WRITE:
      return SingleWrite(*block, *static_cast<IoRequest*>(call->params));
    case KAVI_CLOSE_COM:
      // Closing only clears the flag and keeps the name, which ReOpenCom uses to open the port
      // again.
      block->portOpen = 0;
      return KAVI_OK;
    case KAVI_REOPEN_COM:
      return ReOpenCom(*block);
    case KAVI_CHANGE_KAVI_PARAMS:
      return ChangeKaviParams(*block,
                              *static_cast<const ChangeParams*>(call->params));
    default:
      Log(KAVI_LEVEL_SETUP, "FAKE> KaviMain() Internal error");
      return KAVI_SEVERE;
  }
}

// The commands run so far, oldest first, and a way to forget them.
FAKE_EXPORT size_t FakeJournal(uint32_t* commands, size_t capacity) {
  // Copies at most capacity commands but returns how many there are, so a caller can tell the list
  // was cut: capacity 2 with 5 recorded copies 2 and returns 5.
  std::lock_guard lock(journalMutex);
  const size_t count = std::min(capacity, journal.size());
  std::copy_n(journal.begin(), count, commands);
  return journal.size();
}

FAKE_EXPORT void FakeJournalClear() {
  std::lock_guard lock(journalMutex);
  // Clearing takes the same lock, so it cannot interleave with a command being recorded.
  journal.clear();
}

/*
 * Validates and decodes address strings of up to six characters. ParseAddress upper-cases a
 * bounded copy and checks each position against its allowed-character set. It then reads station
 * and parameter index as two hex digits each. For a full check it matches the request's data type
 * against the gate type the table holds for that index, then reads the decimal bit number of a bit
 * variable. ParseDigits does each fixed-width conversion. Every refusal logs one line and returns
 * KAVI_REFUSED, and outputs are stored step by step, so a refusal leaves the fields of earlier
 * steps in place.
 */
#include "address/address_string.h"

#include <cstddef>

#include "binding/host_log.h"
#include "telegram/telegram.h"

namespace kavi {
namespace {

constexpr int kMaxAddressLength = 6;

// Allowed characters by position; the one after the last digit must be the
// end of the string.
constexpr const char* kAllowed[kMaxAddressLength + 1] = {"0123456789ABCDEF",
                                                         "0123456789ABCDEF",
                                                         "0123456789ABCDEF",
                                                         "0123456789ABCDEF",
                                                         "0123",
                                                         "0123456789",
                                                         ""};

// Stations 0xFB through 0xFE are always refused; any other two-digit station passes here, and 0xFF
// is turned away further down only for bit variables.
constexpr int32_t kStationFirstInvalid = 0xFB;
constexpr int32_t kStationLastInvalid = 0xFE;

bool Contains(const char* set, char c) {
  for (; *set != '\0'; ++set) {
    if (*set == c) return true;
  }
  return false;
}

char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Letters A to F count only outside decimal mode, and lower-case letters are never digits, so text
// must be upper-cased before it gets here.
int32_t DigitValue(char c, char mode) {
  if (c >= '0' && c <= '9') return c - '0';
  if (mode != kDecimalDigits && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Highest bit number a gate type can hold; any other gate type yields -1, which ParseAddress
// reports as an internal error rather than a bad bit number.
int32_t HighestBit(uint16_t gateType) {
  switch (gateType) {
    case KAVI_GATE_8BIT:
      return 7;
    case KAVI_GATE_16BIT:
      return 15;
    case KAVI_GATE_32BIT:
      return 31;
    default:
      return -1;
  }
}

int32_t InternalError() {
  Log(kLevelExchange, "KAVIR> Parse Address() Internal error");
  return KAVI_REFUSED;
}

int32_t GateTypeInvalid() {
  Log(kLevelSetup, "KAVIR> ParseAddress() gate type invalid");
  return KAVI_REFUSED;
}

}  // namespace

int32_t ParseDigits(const char* text, int32_t count, char mode) {
  if (count <= 0) return 0;
  // A null text is refused only when digits are actually wanted; with a count of 0 or less it
  // still yields 0.
  if (text == nullptr) return -1;
  const int32_t base = mode == kDecimalDigits ? 10 : 16;
  int32_t value = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t digit = DigitValue(text[i], mode);
    if (digit < 0) return -1;
    // Callers pass two digits; longer texts must not overflow.
    if (value > (INT32_MAX - digit) / base) return -1;
    value = value * base + digit;
  }
  return value;
}

int32_t ParseAddress(const uint16_t (&gateTypes)[KAVI_GATE_COUNT],
                     ParseRequest& request, AddressCheck check) {
  if (request.address == nullptr) return InternalError();

  // Bounded copy: a longer address keeps its first characters and fails
  // the character check at the seventh.
  char work[kAddressBufferSize] = {};
  // Copies at most 31 characters, so the zero-initialised buffer always ends with a terminator and
  // the caller's string is never read past that point.
  for (int i = 0; i < kAddressBufferSize - 1 && request.address[i] != '\0';
       ++i) {
    work[i] = ToUpper(request.address[i]);
  }

  for (int pos = 0; work[pos] != '\0'; ++pos) {
    // Every position from kMaxAddressLength on gets the empty set, so a seventh character is
    // always refused, e.g. "0110401" fails at its final '1'.
    const char* allowed = pos <= kMaxAddressLength ? kAllowed[pos] : "";
    if (!Contains(allowed, work[pos])) {
      Log(kLevelSetup,
          "KAVIR> ParseAddress() found illegal character in address string");
      return KAVI_REFUSED;
    }
  }

  const int32_t station = ParseDigits(&work[0], 2, kHexDigits);
  if (station < 0) {
    Log(kLevelSetup,
        "KAVIR> ParseAddress() unable to read the PLC-address form the "
        "address string");
    return KAVI_REFUSED;
  }
  if (station >= kStationFirstInvalid && station <= kStationLastInvalid) {
    Log(kLevelSetup, "KAVIR> ParseAddress() PLC-address invalid");
    return KAVI_REFUSED;
  }
  request.plcAddress = station;
  // From here a refusal before the gate match leaves KAVI_GATE_NONE in the request instead of the
  // caller's value.
  request.gateWidth = KAVI_GATE_NONE;

  const int32_t paramIndex = ParseDigits(&work[2], 2, kHexDigits);
  if (paramIndex < 0) {
    Log(kLevelSetup,
        "KAVIR> ParseAddress() unable to read parameter-index form the "
        "address string");
    return KAVI_REFUSED;
  }
  request.paramIndex = paramIndex;

  // Block addresses stop here: gate table, data type and any bit digits are not looked at, and
  // gateWidth stays KAVI_GATE_NONE.
  if (check == AddressCheck::kUpToIndex) return KAVI_OK;

  const uint16_t gateType = gateTypes[static_cast<std::size_t>(paramIndex)];
  switch (request.dataType) {
    case 0:
    case 1:
      if (gateType != KAVI_GATE_8BIT && gateType != KAVI_GATE_16BIT) {
        return GateTypeInvalid();
      }
      request.gateWidth = gateType;
      request.valueBits = 16;
      break;
    case 3:
    case 4:
    case 5:
      if (gateType != KAVI_GATE_32BIT) return GateTypeInvalid();
      request.gateWidth = gateType;
      request.valueBits = 32;
      break;
    case KAVI_TYPE_BIT:
      if (gateType == KAVI_GATE_NONE) return GateTypeInvalid();
      // Tested only once the gate is known, so a bit at kNoReplyStation on an index without a gate
      // reports the gate type, not the station.
      if (station == kNoReplyStation) {
        Log(kLevelSetup,
            "KAVIR> ParseAddress() Digital gates for PLC-Address 0xFF are not "
            "allowed");
        return KAVI_REFUSED;
      }
      request.gateWidth = gateType;
      request.valueBits = 1;
      break;
    default:
      return InternalError();
  }

  if (request.dataType != KAVI_TYPE_BIT) {
    // An analog variable must end right after its index; e.g. "011000" with data type 0 has width
    // and value size stored, then is refused here with bitNumber untouched.
    if (work[4] != '\0') {
      Log(kLevelSetup,
          "KAVIR> ParseAddress() there is a bit number in the address string "
          "although using an analog gate");
      return KAVI_REFUSED;
    }
    request.bitNumber = -1;
    return KAVI_OK;
  }

  // Both digits are required: "01103" meets the terminator at position 5 and ParseDigits returns
  // -1.
  const int32_t bitNumber = ParseDigits(&work[4], 2, kDecimalDigits);
  if (bitNumber < 0) {
    Log(kLevelSetup,
        "KAVIR> ParseAddress() unable to read the bit number from the address "
        "string");
    return KAVI_REFUSED;
  }
  const int32_t highestBit = HighestBit(gateType);
  if (highestBit < 0) return InternalError();
  // The character check limits the tens digit to 0 through 3, so up to 39 can arrive; bit 39 on a
  // 32-bit gate exceeds 31 and is refused.
  if (bitNumber > highestBit) {
    Log(kLevelSetup, "KAVIR> ParseAddress() invalid bit-number");
    return KAVI_REFUSED;
  }
  request.bitNumber = bitNumber;
  return KAVI_OK;
}

}  // namespace kavi

/*
 * Parses addresses written as ADDR[:TYPE] and bare station numbers, derives an address's type and
 * cycle index from its text and parameter, and decides what a write is barred by. ParseAddress
 * splits off the type suffix, then reads station, parameter and bit through TwoDigits. type() and
 * cycleIndex() depend on those fields. Both WriteBarOf overloads go through Bar, and the address
 * overload has no gate width.
 */
#include "melbax/address.h"

#include <cstdio>

namespace melbax {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits at `at` in base 16 or 10, or empty.
std::optional<int> TwoDigits(std::string_view text, size_t at, int base) {
  if (text.size() < at + 2) return std::nullopt;
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  // A digit at or above the base fails, so base 10 rejects A to F: "1A" gives 26 in base 16 and
  // nothing in base 10.
  if (high < 0 || low < 0 || high >= base || low >= base) return std::nullopt;
  return high * base + low;
}

// Order decides: a block wins over everything, then F0 to F3, then F5, then int32, then the 32-bit
// gate.
WriteBar Bar(DataType type, std::optional<int> parameter, int32_t gateWidth) {
  if (type == DataType::kBlock) return WriteBar::kBlock;
  if (parameter && *parameter >= kFirstCycleIndex &&
      *parameter < kFirstCycleIndex + kCycleValues) {
    return WriteBar::kCycleValue;
  }
  if (parameter == kStatusIndex) return WriteBar::kStatus;
  if (type == DataType::kInt32) return WriteBar::kInt32;
  if (gateWidth == KAVI_GATE_32BIT) return WriteBar::kBitOf32Bit;
  return WriteBar::kNone;
}

}  // namespace

WriteBar WriteBarOf(const Address& address) {
  // With no gate width known, kBitOf32Bit can never come from an address as written.
  return Bar(address.type(), address.parameter, KAVI_GATE_NONE);
}

WriteBar WriteBarOf(const Variable& variable) {
  return Bar(variable.type(), variable.paramIndex(), variable.gateWidth());
}

DataType Address::type() const {
  if (namedType) return *namedType;
  if (text.size() == 6) return DataType::kBit;
  if (cycleIndex()) return DataType::kInt16;
  return DataType::kUint16;
}

std::optional<int> Address::cycleIndex() const {
  // Only four-character SSPP text counts, so a bit of F0 (SSF0BB) is no cycle value.
  if (text.size() != 4 || !parameter) return std::nullopt;
  const int index = *parameter - kFirstCycleIndex;
  if (index < 0 || index >= kCycleValues) return std::nullopt;
  return index;
}

std::string Address::label() const {
  return namedType ? text + ":" + DataTypeName(*namedType) : text;
}

AddressParse ParseAddress(std::string_view written) {
  Address address;
  // The last colon splits; with none, npos makes the text the whole input.
  const auto colon = written.rfind(':');
  address.text = std::string(written.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view name = written.substr(colon + 1);
    address.namedType = DataTypeFromName(name);
    if (!address.namedType) {
      return {std::nullopt, "unknown type '" + std::string(name) + "' in " +
                                std::string(written) +
                                " (types: uint16, int16, int32, bit, block)"};
    }
  }
  address.station = TwoDigits(address.text, 0, 16);
  address.parameter = TwoDigits(address.text, 2, 16);
  // The bit is decimal: "010312" gives bit 12.
  if (address.text.size() == 6) address.bit = TwoDigits(address.text, 4, 10);
  return {std::move(address), {}};
}

StationParse ParseStation(std::string_view written) {
  std::string_view digits = written;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
  }
  std::optional<int> station;
  if (digits.size() == 2) station = TwoDigits(digits, 0, 16);
  // A lone digit is also accepted, "7" giving 7; any other length fails.
  if (digits.size() == 1 && HexDigit(digits[0]) >= 0) {
    station = HexDigit(digits[0]);
  }
  if (!station) {
    return {std::nullopt, "station '" + std::string(written) +
                              "': expected two hexadecimal digits, 00 to FF"};
  }
  return {station, {}};
}

std::string StationText(int station) {
  char text[16];
  // Only the low byte is printed: 0x1FF gives "FF".
  std::snprintf(text, sizeof text, "%02X", station & 0xFF);
  return text;
}

std::string CycleBlockAddress(int station) {
  return StationText(station) + "F0";
}

}  // namespace melbax

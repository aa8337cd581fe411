// An address as people write it, in the tool's arguments and the plant
// file: ADDR[:TYPE], where ADDR is SSPP (station SS and parameter index PP,
// hexadecimal) or SSPPBB (bit BB, decimal, of that parameter).
//
// The suffix, the default types and the fields are read here; whether the
// controller has such a parameter, and the rest of the syntax, is the
// driver's parser's to say: declare the address through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "melbax/export.h"
#include "melbax/instance.h"

namespace melbax {

struct Address {
  std::string text;  // ADDR as written, without the type suffix
  std::optional<DataType> namedType;
  // From the text where its digits allow: an address the driver declared
  // has all that it needs.
  std::optional<int> station;
  std::optional<int> parameter;
  std::optional<int> bit;

  // The named type, else bit for SSPPBB, int16 for a cycle value (F0 to
  // F3), uint16 for the rest.
  MELBAX_API DataType type() const;
  // 0 to 3 for the cycle values F0 to F3, else empty.
  MELBAX_API std::optional<int> cycleIndex() const;
  // ADDR[:TYPE] again, the type as it was named.
  MELBAX_API std::string label() const;
  bool operator==(const Address&) const = default;
};

// The address, or the message that tells the user what is wrong.
struct AddressParse {
  std::optional<Address> address;
  std::string error;
};
MELBAX_API AddressParse ParseAddress(std::string_view written);

// The indices a station answers at beside its parameters.
inline constexpr int kFirstCycleIndex = 0xF0;  // F0 to F3, the cycle values
inline constexpr int kCycleValues = 4;
inline constexpr int kResetIndex = 0xF4;
inline constexpr int kStatusIndex = 0xF5;

// What the driver refuses to write, whatever the value.
enum class WriteBar {
  kNone,
  kBlock,       // no command writes the four cycle values at once
  kCycleValue,  // F0 to F3 are measured
  kStatus,      // F5, the station's status byte
  kInt32,       // 32-bit values
  kBitOf32Bit,  // the bits of 32-bit parameters
};
// From the address as written (the bits of 32-bit parameters are not known
// there), or from a variable the driver declared (all of them).
MELBAX_API WriteBar WriteBarOf(const Address& address);
MELBAX_API WriteBar WriteBarOf(const Variable& variable);

// The highest station a controller may answer at: FB to FE are unused,
// FF reaches every controller at once and is never answered.
inline constexpr int kLastStation = 0xFA;

// A station on its own (status, reset): two hexadecimal digits, 00 to FF,
// with an optional 0x.
struct StationParse {
  std::optional<int> station;
  std::string error;
};
MELBAX_API StationParse ParseStation(std::string_view written);

// "01", "1A", "FF".
MELBAX_API std::string StationText(int station);
// The address a station's four cycle values are read at as one block.
MELBAX_API std::string CycleBlockAddress(int station);

}  // namespace melbax

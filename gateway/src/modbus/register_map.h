// The Modbus register map: which variable each register serves, and how
// a raw value lies in its registers. Holding (function 3) and input
// registers (function 4) are the same map. 16-bit values take one
// register, two's complement where signed; 32-bit values two, high word
// first; bits read 0 or 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "plant/plant.h"

namespace gateway::modbus {

struct Mapped {
  uint16_t first = 0;  // register, as on the wire
  int count = 1;
  std::string line;
  size_t variable = 0;  // index into the line's variables
  VariableConfig config;
  std::chrono::milliseconds bound{0};  // the freshness bound
};

class RegisterMap {
 public:
  RegisterMap() = default;
  explicit RegisterMap(const Plant& plant);

  // The variables registers [start, start + count) touch, in order; false
  // when one of those registers serves none.
  bool Covering(uint16_t start, uint16_t count,
                std::vector<const Mapped*>& touched) const;
  // The variable whose registers are exactly [start, start + count).
  const Mapped* Exactly(uint16_t start, uint16_t count) const;
  const std::vector<Mapped>& entries() const { return entries_; }

 private:
  std::vector<Mapped> entries_;  // by register
  std::vector<int32_t> owner_;   // per register: its entry, or -1
};

// A raw value as it lies in its registers (RegisterCount of them).
void ToWords(melbax::DataType type, int64_t raw, uint16_t* words);
// Registers back to a raw value of `type`; a bit takes the register as it
// stands, so that a write of 2 is out of its range.
int64_t FromWords(melbax::DataType type, const uint16_t* words);

// What --check prints of [modbus]: the listener and the map as a table a
// SCADA engineer can type in.
std::string DescribeMap(const Plant& plant);

}  // namespace gateway::modbus

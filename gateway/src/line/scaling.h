// The scaling between a controller's raw values and engineering units, both
// ways, with the plant file's limits on what may be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "line/publish_policy.h"
#include "plant/plant.h"

namespace gateway {

// raw * scale + offset, rounded to the decimals the scale and offset have,
// so that 205 * 0.1 reads 20.5 and not 20.500000000000004.
double Engineering(const VariableConfig& v, int64_t raw);

// The raw value to write for a request in engineering units: scaled back
// and rounded, then checked, as it will be written, against the plant
// file's min and max and the type's range; the error says why not. Whether
// the variable may be written at all is the write desk's to say.
std::optional<int64_t> RawForWrite(const VariableConfig& v, double value,
                                   std::string& error);

}  // namespace gateway

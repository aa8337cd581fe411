// What the driver takes: the plant's addresses declared to it, and why a
// variable marked writable cannot be, in the plant file's words.
#pragma once

#include <string>

#include "melbax/instance.h"
#include "plant/plant.h"

namespace gateway {

// Empty when the driver may write `v`.
std::string WriteBarText(const VariableConfig& v, melbax::WriteBar bar);

}  // namespace gateway

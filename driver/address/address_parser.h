// The commands that declare variables from address strings.
#pragma once

#include <cstdint>

#include "binding/call_block.h"
#include "kaviros/kaviros.h"

namespace kavi {

Result SingleAddressParser(CallBlock* call);  // command 3
Result BlockAddressParser(CallBlock* call);   // command 4

}  // namespace kavi

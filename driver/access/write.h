// Writing values to the controller, and its reset.
#pragma once

#include <cstdint>

#include "binding/call_block.h"
#include "kaviros/kaviros.h"

namespace kavi {

Result SingleWrite(CallBlock* call);  // command 7

// Writes an 8- or 16-bit parameter, or one bit of it (read, merge, write),
// in up to five attempts, reading it back when the controller asks for
// attention: ok when written; refused, or not kept by the controller;
// severe without a valid reply in five attempts; or the failed result of
// the read of the current value (bit write).
Result WriteParameter(CallBlock* call);

// Sends the reset telegram once, no purge, no reply; severe when the send
// fails.
Result ResetEquipment(CallBlock* call);

}  // namespace kavi

// Commands that close, reopen and reconfigure the port at run time.
#pragma once

#include <cstdint>

#include "binding/call_block.h"
#include "kaviros/kaviros.h"

namespace kavi {

Result CloseCom(CallBlock* call);          // command 12
Result ReOpenCom(CallBlock* call);         // command 13
Result ChangeKaviParams(CallBlock* call);  // command 15

}  // namespace kavi

// One call into the driver's entry, as the host makes it.
#pragma once

#include <cstdint>

#include "kaviros/kaviros.h"

namespace kavi::testing {

inline int32_t CallKaviMain(void* instance, uint32_t command, void* params) {
  CallBlock call{};
  call.instance = instance;
  call.command = command;
  call.params = params;
  return KaviMain(&call);
}

}  // namespace kavi::testing

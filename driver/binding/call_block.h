// What every command handler is, and typed access to the records of its call.
#pragma once

#include <cstdint>

#include "kaviros/kaviros.h"

namespace kavi {

// What a command comes to inside the driver; KaviMain alone turns it into
// the host's number.
enum class Result : uint8_t { kOk, kRefused, kSevere };

constexpr int32_t HostResult(Result result) {
  switch (result) {
    case Result::kOk:
      return KAVI_OK;
    case Result::kRefused:
      return KAVI_REFUSED;
    case Result::kSevere:
      break;
  }
  return KAVI_SEVERE;
}

using CommandHandler = Result (*)(CallBlock* call);

// KaviMain has checked that the pointers a handler uses are not null.
inline InstanceBlock& InstanceOf(const CallBlock* call) {
  return *static_cast<InstanceBlock*>(call->instance);
}

template <typename Record>
inline Record& ParamsOf(const CallBlock* call) {
  return *static_cast<Record*>(call->params);
}

}  // namespace kavi

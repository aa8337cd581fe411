// Why a port would not open, as far as melbax can tell from outside the
// driver, and what to do about it.
#pragma once

#include <string>

namespace melbax::tool {

enum class PortTrouble {
  kUnknown,       // opens here: the driver's messages tell more
  kMissing,       // no such device
  kNoPermission,  // the user may not open it
  kBusy,          // another program holds it
};

struct PortDiagnosis {
  PortTrouble trouble = PortTrouble::kUnknown;
  std::string path;   // what was tried
  std::string group;  // the device's group, where permission is the cause
};

// Tries the port as the driver would, and lets it go again.
PortDiagnosis DiagnosePort(const std::string& port);

// What an open that failed with `error` (an errno or Windows error code)
// means; `locked` says that the open worked but the port is locked.
PortTrouble ClassifyOpen(int error, bool locked);

// One line for the user: the cause and what to do.
std::string PortHint(const PortDiagnosis& diagnosis);

}  // namespace melbax::tool

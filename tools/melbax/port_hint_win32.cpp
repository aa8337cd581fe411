/*
 * Gives the Windows side of the port diagnosis: it opens the port with no sharing, maps the Win32
 * error code to a PortTrouble, and words the advice in Device Manager terms. The group is never
 * filled in here.
 */
#include <windows.h>

#include "port_hint.h"

namespace melbax::tool {

PortTrouble ClassifyOpen(int error, bool locked) {
  if (locked) return PortTrouble::kBusy;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return PortTrouble::kMissing;
    // A COM port is opened without sharing: one held elsewhere is denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      // Access denied counts as busy, so ClassifyOpen here never returns kNoPermission.
      return PortTrouble::kBusy;
    default:
      return PortTrouble::kUnknown;
  }
}

PortDiagnosis DiagnosePort(const std::string& port) {
  PortDiagnosis d;
  // Named as the user knows it: COM12, not \\.\COM12.
  const std::string device = "\\\\.\\";
  d.path = port.starts_with(device) ? port.substr(device.size()) : port;
  // The open uses the name as given, prefix and all; only d.path, the name that is shown, has the
  // prefix stripped. A successful open is closed at once and leaves kUnknown.
  const HANDLE handle = CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    d.trouble = ClassifyOpen(static_cast<int>(GetLastError()), false);
  } else {
    CloseHandle(handle);
  }
  return d;
}

std::string PortHint(const PortDiagnosis& d) {
  switch (d.trouble) {
    case PortTrouble::kMissing:
      return d.path +
             " does not exist: check the name in the Device Manager (Ports "
             "(COM & LPT)), and that the adapter is plugged in";
    case PortTrouble::kNoPermission:
      return "you may not open " + d.path;
    case PortTrouble::kBusy:
      return d.path +
             " is held by another program: close that program, or choose "
             "another port";
    case PortTrouble::kUnknown:
      break;
  }
  return "check the name, and that no other program holds the port";
}

}  // namespace melbax::tool

/*
 * Works out on POSIX why a serial port would not open. It opens the port as the driver would,
 * tests the port's flock, and turns the errno or the lock into a PortTrouble. DiagnosePort fills a
 * PortDiagnosis and adds the device's group only for a permission failure; PortHint turns that
 * diagnosis into one line of advice.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "port_hint.h"

namespace melbax::tool {
namespace {

std::string GroupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  // Falls back to the numeric gid when the lookup fails, finds no entry, or the entry does not fit
  // in the 4096-byte buffer.
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return std::to_string(gid);
  }
  return found->gr_name;
}

}  // namespace

PortTrouble ClassifyOpen(int error, bool locked) {
  if (locked) return PortTrouble::kBusy;
  switch (error) {
    // DiagnosePort passes 0 after a successful open: the port does open, so the cause cannot be
    // told here.
    case 0:
      return PortTrouble::kUnknown;
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return PortTrouble::kMissing;
    case EACCES:
    case EPERM:
      return PortTrouble::kNoPermission;
    case EBUSY:
      return PortTrouble::kBusy;
    default:
      return PortTrouble::kUnknown;
  }
}

PortDiagnosis DiagnosePort(const std::string& port) {
  PortDiagnosis d;
  // The driver opens names without a leading '/' under /dev/.
  d.path = port.starts_with('/') ? port : "/dev/" + port;
  // O_NONBLOCK keeps the open from waiting on modem lines, and O_NOCTTY keeps the port from
  // becoming the controlling terminal.
  const int fd =
      open(d.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    d.trouble = ClassifyOpen(errno, false);
  } else {
    // The driver locks what it opens; a lock held elsewhere is a busy port.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    // The lock taken only for this test is released at once, before close.
    if (!locked) flock(fd, LOCK_UN);
    close(fd);
    d.trouble = ClassifyOpen(0, locked);
  }
  struct stat info {};
  if (d.trouble == PortTrouble::kNoPermission &&
      stat(d.path.c_str(), &info) == 0) {
    d.group = GroupName(info.st_gid);
  }
  return d;
}

std::string PortHint(const PortDiagnosis& d) {
  switch (d.trouble) {
    case PortTrouble::kMissing:
      return d.path +
             " does not exist: check the name (ls /dev/ttyS* /dev/ttyUSB*), "
             "and that the adapter is plugged in";
    case PortTrouble::kNoPermission:
      // The dialout group gets the exact command to run; any other group is only named.
      if (d.group == "dialout") {
        return "you may not open " + d.path +
               ": add yourself to the group dialout (sudo usermod -aG "
               "dialout $USER), then log in again";
      }
      return "you may not open " + d.path +
             (d.group.empty() ? std::string() : " (group " + d.group + ")") +
             ": ask for read and write permission on it";
    case PortTrouble::kBusy:
      return d.path +
             " is held by another program: close that program (fuser " +
             d.path + " names it), or choose another port";
    case PortTrouble::kUnknown:
      break;
  }
  return "check the name, and that no other program holds the port";
}

}  // namespace melbax::tool

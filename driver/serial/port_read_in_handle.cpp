// The paced reads of a port whose handle holds its read time-out (Windows,
// and the test and benchmark ports): the system waits, so the pace is not
// needed, and a reply's start is its first byte.
#include "serial/port.h"

namespace kavi {

PortResult ComReadPaced(PortHandle handle, const ReadPace&, uint8_t* buffer,
                        uint32_t count, uint32_t* received) {
  return ComRead(handle, buffer, count, received);
}

PortResult ComReadArrival(PortHandle handle, const ReadPace&, uint8_t* buffer,
                          uint32_t count, uint32_t* received) {
  return ComRead(handle, buffer, count == 0 ? 0 : 1, received);
}

}  // namespace kavi

/*
 * Reads a reply's station byte at the position kavi::ReplyStationByte derives from its first byte;
 * none when absent or outside count.
 */
#include "melbax/driver.h"
#include "telegram/telegram.h"

namespace melbax {

std::optional<int> ReplyStation(const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr || count == 0) return std::nullopt;
  const int32_t at = kavi::ReplyStationByte(bytes[0]);
  if (at < 0 || static_cast<uint32_t>(at) >= count) return std::nullopt;
  return bytes[at];
}

}  // namespace melbax

// The files a plant file names (secrets, certificates) are read here, so
// that a FIFO nobody writes to cannot hold the gateway up at its start or
// at a reload.
#pragma once

#include <cstddef>
#include <string>

namespace gateway {

struct FilePrefix {
  bool opened = false;
  bool regular = false;  // not a FIFO, device or directory
  bool read = false;     // a regular file, read without an error
  std::string bytes;     // at most the asked-for number from the front
};

// Neither the open nor the read waits on a FIFO or a device: only a
// regular file is read.
FilePrefix ReadFilePrefix(const std::string& path, size_t maxBytes);

}  // namespace gateway

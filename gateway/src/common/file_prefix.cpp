/*
 * Opens the path without waiting on FIFOs or terminals, checks with fstat that it is a regular
 * file, and only then reads up to maxBytes from its front. The flags opened, regular and read tell
 * how far it got.
 */
#include "common/file_prefix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gateway {

FilePrefix ReadFilePrefix(const std::string& path, size_t maxBytes) {
  FilePrefix file;
  const int fd =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return file;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    return file;
  }
  file.opened = true;
  file.regular = S_ISREG(status.st_mode);
  if (!file.regular) {
    close(fd);
    return file;
  }
  file.bytes.resize(maxBytes);
  size_t got = 0;
  while (got < maxBytes) {
    const ssize_t n = read(fd, file.bytes.data() + got, maxBytes - got);
    // A read cut short by a signal is retried; any other error drops the bytes read so far and
    // leaves read false.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      file.bytes.clear();
      return file;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  file.bytes.resize(got);
  file.read = true;
  return file;
}

}  // namespace gateway

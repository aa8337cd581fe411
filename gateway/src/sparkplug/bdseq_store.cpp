#include "sparkplug/bdseq_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "common/file_prefix.h"
#include "common/log.h"

namespace gateway::sparkplug {
namespace {

// "0" to "255" and a newline; anything longer is not ours.
constexpr size_t kMaxFileBytes = 16;

// What this process last saved outlives an edge node, so that a reload
// that builds a new one goes on counting, even past a file it could not
// write.
std::mutex memoryMutex;
std::map<std::string, uint8_t>& Memory() {
  static std::map<std::string, uint8_t> memory;
  return memory;
}

std::optional<uint8_t> Parse(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

BdSeqStore::BdSeqStore(std::string path, std::string key)
    : path_(std::move(path)),
      key_(path_.empty() ? "memory:" + key : "file:" + path_) {}

std::optional<uint8_t> BdSeqStore::Load() {
  {
    std::lock_guard lock(memoryMutex);
    const auto found = Memory().find(key_);
    if (found != Memory().end()) return found->second;
  }
  if (path_.empty()) {
    // Said once: the memory keeps the number from here on.
    Log(Level::kWarning,
        "sparkplug: bdSeq is kept in memory only (no bdseq_file, no "
        "$STATE_DIRECTORY): it starts at 0 and a restart counts from 0 again");
    return std::nullopt;
  }
  const FilePrefix file = ReadFilePrefix(path_, kMaxFileBytes + 1);
  if (!file.opened && errno == ENOENT) {
    Log(Level::kWarning,
        "sparkplug: no bdSeq file " + path_ + " yet: bdSeq starts at 0");
    return std::nullopt;
  }
  std::optional<uint8_t> value;
  if (file.read && file.bytes.size() <= kMaxFileBytes) {
    value = Parse(file.bytes);
  }
  if (!value) {
    Log(Level::kWarning,
        "sparkplug: bdSeq file " + path_ +
            (file.read ? " holds no number from 0 to 255" : " cannot be read") +
            ": bdSeq starts at 0");
  }
  return value;
}

bool BdSeqStore::Save(uint8_t bdSeq) {
  {
    std::lock_guard lock(memoryMutex);
    Memory()[key_] = bdSeq;
  }
  if (path_.empty()) return true;
  // A new file beside the old, made durable, then put in its place: the
  // rename is atomic, and the folder's fsync makes it last.
  const std::string temporary = path_ + ".new";
  const int fd =
      open(temporary.c_str(),
           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = WriteAll(fd, std::to_string(bdSeq) + "\n") && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path_.c_str()) == 0;
  }
  if (ok) {
    const int folder =
        open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      close(folder);
    }
    return true;
  }
  const std::string why = std::strerror(errno);
  if (fd >= 0) unlink(temporary.c_str());
  Log(Level::kWarning, "sparkplug: cannot write bdSeq file " + path_ + ": " +
                           why + "; a restart will count from 0 again");
  return false;
}

}  // namespace gateway::sparkplug

// Where the edge node keeps the bdSeq of its last MQTT connect, so that a
// restart or a reload goes on counting: a small file, replaced whole so
// that a crash leaves the old number or the new one, never a torn file.
// The process's memory keeps it too, for reloads, and alone when there is
// no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gateway::sparkplug {

class BdSeqStore {
 public:
  // `path` empty: memory only, under `key` (the group and edge node).
  BdSeqStore(std::string path, std::string key);

  // The bdSeq of the last connect; none when there was none, or when the
  // file is missing or unreadable (said in the log).
  std::optional<uint8_t> Load();
  // False when the file could not be written (said in the log); this
  // process remembers the number either way.
  bool Save(uint8_t bdSeq);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string key_;
};

}  // namespace gateway::sparkplug

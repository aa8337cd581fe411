/*
 * Reads the [store] table of the plant file into a StoreConfig, keeping the defaults for any key
 * that is absent, and works out where the journal file lands. JournalPath picks the folder, and
 * both JournalFolderError and DescribeStore go through it, so the start-up check and the
 * description name the same file.
 */
#include "plant/store_section.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "plant/fields.h"

namespace gateway {

using namespace plant_file;

StoreConfig ReadStore(const toml::table& table) {
  OnlyKeys(table, "[store]", {"path", "max_mb", "max_age_h", "replay_per_s"});
  StoreConfig store;
  // Only checked for a name here, as bdseq_file: a folder that is not
  // there yet must not stop a reload; --check says whether it can be
  // written.
  if (const auto* n = table.get("path")) {
    store.path = String(*n, "path");
    if (store.path.empty()) Fail(*n, "'path' must name a folder");
  }
  if (const auto* n = table.get("max_mb")) {
    // The bounds handed to Integer are 1 and 1 << 20, which is 1048576 MB.
    store.maxMb = Integer(*n, "max_mb", 1, 1 << 20);
  }
  if (const auto* n = table.get("max_age_h")) {
    // The upper bound is 24 * 366 * 10 = 87840 hours.
    store.maxAgeH = Integer(*n, "max_age_h", 1, 24 * 366 * 10);
  }
  if (const auto* n = table.get("replay_per_s")) {
    store.replayPerS = Integer(*n, "replay_per_s", 1, 100000);
  }
  return store;
}

std::string JournalPath(const StoreConfig& store, const std::string& gateway) {
  // An empty path falls back to StateFolder(). If that is empty too, there is no journal file, and
  // the empty result tells callers so.
  std::string folder = store.path.empty() ? StateFolder() : store.path;
  if (folder.empty()) return {};
  // A slash is added only when missing, so a path of "/data" and one of "/data/" both give
  // /data/journal-<gateway>.sqlite.
  if (folder.back() != '/') folder += '/';
  return folder + "journal-" + gateway + ".sqlite";
}

std::string JournalFolderError(const StoreConfig& store,
                               const std::string& gateway) {
  const std::string file = JournalPath(store, gateway);
  if (file.empty()) {
    return "[store] has no 'path' and $STATE_DIRECTORY is not set: the "
           "journal has no folder";
  }
  // JournalPath always puts a slash before the file name, so cutting at the last slash leaves the
  // folder without a trailing one.
  const std::string folder = file.substr(0, file.rfind('/'));
  // Both rights are asked for, since making a file in a folder needs write and search permission.
  // errno from access names the cause in the message.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return "[store] folder " + folder +
           " cannot be written: " + std::strerror(errno);
  }
  return {};
}

std::string DescribeStore(const StoreConfig& store,
                          const std::string& gateway) {
  std::ostringstream out;
  const std::string file = JournalPath(store, gateway);
  out << "store: journal " << (file.empty() ? "(no folder)" : file)
      << ", at most " << store.maxMb << " MB and " << store.maxAgeH
      << " h, replayed at " << store.replayPerS << " values/s\n";
  return out.str();
}

}  // namespace gateway

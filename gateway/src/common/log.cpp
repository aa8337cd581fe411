/*
 * Keeps one process-wide threshold in an atomic and writes each enabled line to stderr under a
 * mutex, so lines from different threads do not interleave. Lower numbers are more severe, so a
 * level passes when it is at or below the threshold: with kInfo (6) set, kDebug (7) is dropped.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace gateway {
namespace {

std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
std::mutex writing;

const char* Word(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "?";
}

}  // namespace

std::optional<Level> LevelFromName(std::string_view name) {
  for (const Level level :
       {Level::kError, Level::kWarning, Level::kInfo, Level::kDebug}) {
    if (name == Word(level)) return level;
  }
  return std::nullopt;
}

void SetLogLevel(Level level) { threshold = static_cast<int>(level); }

bool LogEnabled(Level level) { return static_cast<int>(level) <= threshold; }

void Log(Level level, const std::string& text) {
  if (!LogEnabled(level)) return;
  // Read once, at the first enabled line; when set, each line starts with its level number as the
  // journal priority, such as "<4>" for a warning.
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  const std::lock_guard lock(writing);
  if (journal) {
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
  } else {
    std::fprintf(stderr, "melbax-gateway: %s: %s\n", Word(level), text.c_str());
  }
  std::fflush(stderr);
}

}  // namespace gateway

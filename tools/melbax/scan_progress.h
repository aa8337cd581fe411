// scan's progress bar on stderr, redrawn in place; only for a terminal,
// so that a log or a pipe gets none of it.
#pragma once

#include <ostream>
#include <string>

namespace melbax::tool {

class ScanProgress {
 public:
  ScanProgress(std::ostream& err, bool shown, int columns)
      : err_(err), shown_(shown), columns_(columns) {}
  ~ScanProgress() { Clear(); }
  ScanProgress(const ScanProgress&) = delete;
  ScanProgress& operator=(const ScanProgress&) = delete;

  // Asking `station` at `line` ("9600 8E1"): `done` of `total` asked so
  // far over all settings, `found` answered.
  void Show(const std::string& line, int station, int done, int total,
            int found);
  // Takes the bar away before anything else is written to stderr.
  void Clear();

 private:
  std::ostream& err_;
  bool shown_;
  int columns_;
  size_t drawn_ = 0;  // characters on the line now
};

}  // namespace melbax::tool

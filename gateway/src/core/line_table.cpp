/*
 * Holds the running line workers behind one mutex. A write is routed first by line name, then by
 * variable name; a pair that is not found gets a refusal whose text escapes both names and cuts
 * each at 64 bytes. Replace swaps in a new list and returns the workers that are not in it.
 */
#include "core/line_table.h"

#include <algorithm>

#include "common/text.h"

namespace gateway {

WriteVerdict UnknownVariable(const std::string& line,
                             const std::string& variable,
                             const ParsedRequest& request) {
  return {Verdict::kUnknown,
          FailedResult(request.id, melbax::Cause::kRefused,
                       "no variable " + Printable(variable, 64) +
                           " on a line " + Printable(line, 64))};
}

WriteVerdict LineTable::Write(const std::string& line,
                              const std::string& variable,
                              const ParsedRequest& request, bool retained) {
  std::lock_guard lock(mutex_);
  for (auto& worker : lines_) {
    if (worker->name() != line) continue;
    const std::optional<size_t> index = worker->VariableIndex(variable);
    // A matching line without the variable ends the search at once, so a later worker with the
    // same name is never tried.
    if (!index) break;
    return worker->RequestWrite(*index, request, retained);
  }
  return UnknownVariable(line, variable, request);
}

void LineTable::Republish() {
  ForEach([](LineWorker& line) { line.Republish(); });
}

// The copy lets a caller walk the workers without holding the mutex.
LineTable::Lines LineTable::Current() {
  std::lock_guard lock(mutex_);
  return lines_;
}

LineTable::Lines LineTable::Replace(Lines next) {
  std::lock_guard lock(mutex_);
  Lines gone;
  for (auto& worker : lines_) {
    // Workers are matched by pointer, so a worker kept across a reload stays, while a new one made
    // under an old name sends the old one out in gone.
    if (std::find(next.begin(), next.end(), worker) == next.end()) {
      gone.push_back(std::move(worker));
    }
  }
  lines_ = std::move(next);
  return gone;
}

// visit runs with the mutex held, and std::mutex is not recursive, so visit must not call back
// into Write, Current, Replace or ForEach.
void LineTable::ForEach(const std::function<void(LineWorker&)>& visit) {
  std::lock_guard lock(mutex_);
  for (auto& line : lines_) visit(*line);
}

}  // namespace gateway

// Where a line's write requests wait: checked on arrival, at most `bound`
// waiting, each id done once. Not locked: the line worker holds its lock
// around every call.
//
// Ids are remembered gateway-wide (IdMemory, shared by every line and kept
// across reloads) for the last kRememberedIds requests: a redelivered
// request is answered again with its first result, never written twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/write_verdict.h"
#include "line/request.h"
#include "plant/plant.h"

namespace gateway {

inline constexpr size_t kRememberedIds = 10000;

class IdMemory {
 public:
  explicit IdMemory(size_t capacity = kRememberedIds) : capacity_(capacity) {}

  enum class Seen { kNew, kPending, kDone };
  // Claims `key` when new; `earlier` gets the result of one already done.
  Seen Claim(const std::string& key, std::optional<SetResult>& earlier);
  void Done(const std::string& key, const SetResult& result);
  // A request that was never tried may be sent again with its id.
  void Forget(const std::string& key);

 private:
  std::mutex mutex_;
  size_t capacity_;
  struct Entry {
    std::optional<SetResult> result;  // empty while pending
    uint64_t claim = 0;               // which claim of the key this is
  };
  std::map<std::string, Entry> seen_;
  std::deque<std::pair<std::string, uint64_t>> order_;
  uint64_t claims_ = 0;
};

struct WriteJob {
  size_t variable = 0;
  SetRequest request;
  int64_t raw = 0;
  double value = 0;  // engineering, of `raw`
  std::string key;   // in the id memory; empty without an id
};

class WriteDesk {
 public:
  WriteDesk(std::string line, size_t bound, IdMemory& ids)
      : line_(std::move(line)), bound_(bound), ids_(ids) {}

  WriteVerdict Admit(size_t variable, const VariableConfig& v,
                     const ParsedRequest& parsed, bool retained, bool readOnly);

  std::optional<WriteJob> Pop();
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  // What is left, for an answer when the line stops.
  std::deque<WriteJob> TakeAll();
  // Keeps the result of a job with an id for a redelivery; a job that was
  // never tried (`tried` false) may come again.
  void Answered(const WriteJob& job, const SetResult& result, bool tried);

 private:
  std::string line_;
  size_t bound_;
  IdMemory& ids_;
  std::deque<WriteJob> queue_;
};

}  // namespace gateway

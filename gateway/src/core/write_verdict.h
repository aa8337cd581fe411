// What a door hears at once when it hands in a write: queued, or refused
// and why. The result of a queued write follows later through the sinks.
// Each door renders both in its own protocol.
#pragma once

#include <optional>

#include "line/request.h"

namespace gateway {

enum class Verdict {
  kQueued,         // waiting on the line; the result follows
  kPending,        // a request with the same id waits already
  kAnsweredAgain,  // the id was done before: `answer` is its first result
  kUnknown,        // no such line, or no such variable on it
  kUnreadable,     // the request could not be read
  kRetained,       // kept by the broker: never written
  kReadOnly,       // the gateway runs read-only
  kNotWritable,    // the plant file does not allow writes to it
  kOutOfRange,     // outside min and max, or the type's range
  kBusy,           // the line's write queue is full
};

// "queued", "pending", "answered-again", "unknown", "unreadable",
// "retained", "read-only", "not-writable", "out-of-range", "busy".
const char* VerdictName(Verdict verdict);

struct WriteVerdict {
  Verdict verdict = Verdict::kQueued;
  // The result sent at once: a refusal, or the earlier result of the id.
  std::optional<SetResult> answer;

  // The write will be (or was) done: a result follows or came before.
  bool taken() const {
    return verdict == Verdict::kQueued || verdict == Verdict::kPending ||
           verdict == Verdict::kAnsweredAgain;
  }
};

}  // namespace gateway

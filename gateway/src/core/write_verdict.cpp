/*
 * Maps each verdict to the fixed lower-case name the doors render, with one case per enumerator.
 */
#include "core/write_verdict.h"

namespace gateway {

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kQueued:
      return "queued";
    case Verdict::kPending:
      return "pending";
    case Verdict::kAnsweredAgain:
      return "answered-again";
    case Verdict::kUnknown:
      return "unknown";
    case Verdict::kUnreadable:
      return "unreadable";
    case Verdict::kRetained:
      return "retained";
    case Verdict::kReadOnly:
      return "read-only";
    case Verdict::kNotWritable:
      return "not-writable";
    case Verdict::kOutOfRange:
      return "out-of-range";
    case Verdict::kBusy:
      return "busy";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; it gives the same
  // name as kUnknown.
  return "unknown";
}

}  // namespace gateway

/*
 * Gives a request id its map key and its log form, and builds results for requests the gateway
 * answers without writing.
 */
#include "line/request.h"

#include "common/text.h"

namespace gateway {
std::string RequestId::Key() const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kString:
      // The prefixes keep the string "1" ("s:1") and the number 1 ("n:1") from sharing a key.
      return "s:" + text;
    case Kind::kNumber:
      return "n:" + text;
  }
  return "";
}

std::string RequestId::Shown() const {
  switch (kind) {
    case Kind::kNone:
      return "(no id)";
    case Kind::kString: {
      // Built in steps: g++ 12 at -O3 misreads the one-line concatenation
      // as an overlapping copy.
      std::string shown = "\"";
      shown += Printable(text, 40);
      shown += '"';
      return shown;
    }
    case Kind::kNumber:
      return text;
  }
  return "";
}

SetResult FailedResult(const RequestId& id, melbax::Cause cause,
                       std::string error) {
  SetResult result;
  result.id = id;
  // The result code is derived from the cause; ok stays false from SetResult's default.
  result.result = melbax::ResultFor(cause);
  result.cause = cause;
  result.error = std::move(error);
  return result;
}

}  // namespace gateway

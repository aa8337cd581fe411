// What a command of the driver came to, in one vocabulary for every
// program: the driver's result and messages as they were, and a typed
// cause read from them in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kaviros/kaviros.h"
#include "melbax/export.h"

namespace melbax {

struct Message {
  int32_t level;  // KAVI_LEVEL_EXCHANGE or KAVI_LEVEL_SETUP
  std::string text;
  bool operator==(const Message&) const = default;
};

// Why a command failed, as far as the host can tell from the driver's
// result and its own words.
enum class Cause : int32_t {
  kNone,            // it did not fail
  kAddressRefused,  // the driver's parser would not take the address
  kRefused,         // refused before the line: by this library or the driver
  kNotReady,        // the controller answered that it cannot do it now
  kNotAnswered,     // no complete reply in the driver's attempts
  kBadReply,        // replies came, none of them valid
  kNotVerified,     // written, but the read-back did not show the value
  kPortNotOpen,     // no port open: it never opened, or reopening failed
  kPortLost,        // a send or a read of the port itself failed
};

// How bad an outcome is: the tool's exit status and the gateway's
// failure rules read this, not the raw result.
enum class Severity : int32_t { kOk = 0, kRefused = 1, kSevere = 2 };

struct Outcome;
MELBAX_API Cause CauseOf(const Outcome& outcome);
// "ok", "address-refused", "refused", "not-ready", "not-answered",
// "bad-reply", "not-verified", "port-not-open", "port-lost".
MELBAX_API const char* CauseName(Cause cause);
// Reopening the port may mend these.
MELBAX_API bool IsPortFault(Cause cause);
// The driver's result that an outcome a host makes itself for `cause`
// carries (a refusal before the line, a port it found lost): KAVI_OK for
// none, KAVI_REFUSED for a refusal, KAVI_SEVERE for the rest. Hosts set
// the cause and take the number from here, never the other way round.
MELBAX_API int32_t ResultFor(Cause cause);
// How often the driver sent a request again within one command: each
// failed attempt it reports, but the last of an exchange it gave up on.
MELBAX_API int Retries(const Outcome& outcome);

// What one command came to: the driver's result (KAVI_OK, KAVI_REFUSED,
// KAVI_SEVERE) and every message logged while it ran. Requests that this
// library refuses itself, before the driver sees them, have result
// KAVI_REFUSED and one message beginning with "MELBAX> ".
struct Outcome {
  int32_t result = KAVI_OK;
  std::vector<Message> messages;
  bool ok() const { return result == KAVI_OK; }
  Cause cause() const { return CauseOf(*this); }
  // A result outside the three a driver may give counts as severe.
  Severity severity() const {
    return result == KAVI_OK        ? Severity::kOk
           : result == KAVI_REFUSED ? Severity::kRefused
                                    : Severity::kSevere;
  }
};

}  // namespace melbax

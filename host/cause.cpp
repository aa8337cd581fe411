#include <string>
#include <string_view>

#include "melbax/outcome.h"

namespace melbax {
namespace {

// The driver tells why a command failed only through its messages, each of
// which it words exactly. A rule names a message by its ending or by a part
// of it; the first cause in this order that any message names wins: a port
// fault hides whatever the controller did before it.
struct Rule {
  Cause cause;
  std::string_view words;
  bool ending;  // else anywhere in the text
};

constexpr Rule kRules[] = {
    {Cause::kPortNotOpen, "com-port is not open", true},
    {Cause::kPortNotOpen, "error opening COM port", true},
    {Cause::kPortNotOpen, "opening COM port failed", true},
    {Cause::kPortNotOpen, "open new COM port failed", true},
    {Cause::kPortLost, "close COM port failed", true},
    // A receiver's "timeout" is its read of the port failing; a silent
    // controller shows as a reply of the wrong length.
    {Cause::kPortLost, "() timeout", true},
    {Cause::kPortLost, "error sending request", false},
    {Cause::kPortLost, "Unable to send message.", true},
    {Cause::kNotVerified, "writing was not successful at the moment", true},
    {Cause::kAddressRefused, "ParseAddress()", false},
    {Cause::kAddressRefused, "Parse Address()", false},
    {Cause::kAddressRefused, "AddressParser()", false},
    {Cause::kNotReady, "equipment not ready ", true},
    {Cause::kNotReady, "device not able or ready to do this job", true},
    {Cause::kBadReply, "error checking telegram", true},
    {Cause::kBadReply, "received wrong start character", true},
    {Cause::kBadReply, "error bit set : transmission error ", true},
    {Cause::kBadReply, "error bit set : instruction acknowledgement ", true},
    {Cause::kBadReply, "perhaps wrong value ranges", true},
};

bool Names(const Rule& rule, std::string_view text) {
  return rule.ending ? text.ends_with(rule.words)
                     : text.find(rule.words) != std::string_view::npos;
}

}  // namespace

Cause CauseOf(const Outcome& outcome) {
  if (outcome.ok()) return Cause::kNone;
  for (const Rule& rule : kRules) {
    for (const Message& m : outcome.messages) {
      // This library's own refusals may quote the driver's words.
      if (m.text.starts_with("KAVIR> ") && Names(rule, m.text)) {
        return rule.cause;
      }
    }
  }
  return outcome.severity() == Severity::kRefused ? Cause::kRefused
                                                  : Cause::kNotAnswered;
}

const char* CauseName(Cause cause) {
  switch (cause) {
    case Cause::kNone:
      return "ok";
    case Cause::kAddressRefused:
      return "address-refused";
    case Cause::kRefused:
      return "refused";
    case Cause::kNotReady:
      return "not-ready";
    case Cause::kNotAnswered:
      return "not-answered";
    case Cause::kBadReply:
      return "bad-reply";
    case Cause::kNotVerified:
      return "not-verified";
    case Cause::kPortNotOpen:
      return "port-not-open";
    case Cause::kPortLost:
      return "port-lost";
  }
  return "refused";
}

int Retries(const Outcome& outcome) {
  // The driver words every failed attempt "..., retry <attempt>" and gives
  // an exchange up after its last.
  int failed = 0;
  for (const Message& m : outcome.messages) {
    if (m.text.starts_with("KAVIR> ") &&
        m.text.find(", retry ") != std::string::npos) {
      ++failed;
    }
  }
  return failed - failed / KAVI_ATTEMPTS;
}

bool IsPortFault(Cause cause) {
  return cause == Cause::kPortNotOpen || cause == Cause::kPortLost;
}

int32_t ResultFor(Cause cause) {
  switch (cause) {
    case Cause::kNone:
      return KAVI_OK;
    case Cause::kAddressRefused:
    case Cause::kRefused:
      return KAVI_REFUSED;
    default:
      return KAVI_SEVERE;
  }
}

}  // namespace melbax

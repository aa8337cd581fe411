#include <string_view>

#include "melbax/driver.h"

namespace melbax {
namespace {

// The driver tells a failed port operation only through its messages, each
// of which it words exactly; these are the ones a port operation's failure
// logs (a failed send, a failed read of the terminal, no open port).
bool PortMessage(std::string_view text) {
  static constexpr std::string_view kEndings[] = {
      "com-port is not open",     "() timeout",
      "error opening COM port",   "opening COM port failed",
      "open new COM port failed", "close COM port failed"};
  for (const std::string_view ending : kEndings) {
    if (text.ends_with(ending)) return true;
  }
  return text.find("error sending request") != std::string_view::npos;
}

}  // namespace

Cause CauseOf(const Outcome& outcome) {
  if (outcome.ok()) return Cause::kNone;
  for (const Message& m : outcome.messages) {
    if (m.text.starts_with("KAVIR> ") && PortMessage(m.text)) {
      return Cause::kPort;
    }
  }
  return outcome.result == KAVI_SEVERE ? Cause::kNoReply : Cause::kRefused;
}

const char* CauseName(Cause cause) {
  switch (cause) {
    case Cause::kNone:
      return "none";
    case Cause::kRefused:
      return "refused";
    case Cause::kNoReply:
      return "no-reply";
    case Cause::kPort:
      return "port";
  }
  return "refused";
}

}  // namespace melbax

/*
 * Decides, for each driver message and each traced telegram, what reaches the error stream, from
 * the verbosity, whether the printer's records already carry messages, and the current Show mode.
 */
#include "message_view.h"

#include <cstdio>

namespace melbax::tool {

void MessageView::Arrived(const Message& message) {
  if (verbosity_ == Verbosity::kQuiet) return;
  // At normal verbosity with messages in the records, live and footer modes drop the message here
  // and held mode drops it in the switch, so nothing is printed as it arrives.
  if (inRecords_ && verbosity_ == Verbosity::kNormal && show_ != Show::kHold) {
    return;
  }
  // Verbose prints every message with time and level, whatever the Show mode.
  if (verbosity_ == Verbosity::kVerbose) {
    err_ << FormatTime(Clock::now(), TimeStyle::kLocalClock) << " ["
         << message.level << "] " << message.text << "\n";
    return;
  }
  switch (show_) {
    case Show::kLive:
      err_ << message.text << "\n";
      break;
    case Show::kHold:
      break;
    case Show::kFooter:
      last_ = message.text;
      break;
  }
}

void MessageView::Held(const Outcome& outcome) {
  // Only a failed command at normal verbosity prints its messages here: quiet shows none, and
  // verbose has already shown them as they arrived.
  if (outcome.ok() || verbosity_ != Verbosity::kNormal) return;
  for (const Message& message : outcome.messages) {
    err_ << message.text << "\n";
  }
}

void MessageView::Trace(const TraceEvent& event) {
  const bool sent = event.direction == TraceDirection::kSent;
  err_ << "trace " << FormatTime(event.time, TimeStyle::kLocalClock)
       << (sent ? " > " : " < ") << HexBytes(event.bytes, event.count);
  if (event.count == 0) err_ << "(nothing)";
  // A reply is timed from the latest send, e.g. received 12 345 µs after it shows "(+12.3 ms)".
  if (!sent && lastSent_) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            event.time - *lastSent_)
                            .count();
    char delta[32];
    std::snprintf(delta, sizeof delta, "  (+%.1f ms)",
                  static_cast<double>(micros) / 1000.0);
    err_ << delta;
  }
  err_ << "\n";
  if (sent) lastSent_ = event.time;
}

}  // namespace melbax::tool

#include "scan_replies.h"

#include <optional>

namespace melbax::tool {

void ScanReplies::Restart() {
  asked_.clear();
  station_ = -1;
}

void ScanReplies::Begin(int station) {
  station_ = station;
  turn_ = {};
  ownOrUnknown_ = false;
}

void ScanReplies::Heard(const TraceEvent& event) {
  if (event.direction == TraceDirection::kSent) {
    asked_[station_] = event.time;
    return;
  }
  if (event.count == 0) return;  // the attempt heard nothing
  const std::optional<int> named = ReplyStation(event.bytes, event.count);
  const auto asked =
      named && *named != station_ ? asked_.find(*named) : asked_.end();
  // A station not asked yet cannot be late: a reply in its name is as
  // garbled as bytes that name nobody, and counts against this turn.
  if (asked == asked_.end()) {
    ownOrUnknown_ = true;
    return;
  }
  turn_.late.push_back(
      {*named, std::chrono::duration_cast<std::chrono::milliseconds>(
                   event.time - asked->second)});
}

ScanTurn ScanReplies::End() {
  turn_.othersOnly = !ownOrUnknown_ && !turn_.late.empty();
  ScanTurn turn = std::move(turn_);
  turn_ = {};
  return turn;
}

}  // namespace melbax::tool

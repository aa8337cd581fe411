// Whose replies came during each station's turn of a scan. A controller
// slower than the reply time-out is still found on a retry, but it also
// answers the attempts the driver gave up on, and those replies come
// during a later station's turn, where the driver rejects them as another
// station's. Such a reply is late for the station it names, never a
// garbled reply of the station whose turn it was.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "melbax/driver.h"

namespace melbax::tool {

struct LateReply {
  int station;
  // Since the last request to that station: at least its delay, which may
  // have been longer if the reply answered an earlier request.
  std::chrono::milliseconds after;
  bool operator==(const LateReply&) const = default;
};

struct ScanTurn {
  std::vector<LateReply> late;
  // Replies came, and each was late from another station: nothing came
  // from the station whose turn it was.
  bool othersOnly = false;
};

class ScanReplies {
 public:
  // A new line setting: no station has been asked at it.
  void Restart();
  // The telegrams from now on are `station`'s turn.
  void Begin(int station);
  // Each telegram sent or received, as the trace hands it over.
  void Heard(const TraceEvent& event);
  // What the turn since Begin came to.
  ScanTurn End();

 private:
  int station_ = -1;
  // Stations asked at this setting, by when they were last asked.
  std::map<int, std::chrono::system_clock::time_point> asked_;
  ScanTurn turn_;
  bool ownOrUnknown_ = false;
};

}  // namespace melbax::tool

// The state as the API hands it out (GET /api/state and each event of
// /api/events): what the page shows, and all it reads.
#pragma once

#include <string>

#include "web/web_state.h"

namespace gateway::web {

// Ages are taken at snapshot.now, times in melbax's one time format, the
// trend's points as [seconds before now, value].
std::string StateJson(const Snapshot& snapshot);

}  // namespace gateway::web

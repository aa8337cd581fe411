// What /metrics says of the gateway: the names, labels and meanings of
// every metric, in this one place.
#pragma once

#include <string>
#include <vector>

#include "web/metrics_text.h"
#include "web/web_state.h"

namespace gateway::web {

std::vector<MetricFamily> Metrics(const Snapshot& snapshot);

}  // namespace gateway::web

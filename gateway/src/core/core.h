// What every door may ask of the gateway's core: a write, resolved once to
// its line and variable and judged at once, and every current value again.
// MQTT JSON, Sparkplug, HTTP: each door translates its protocol into these
// calls and renders the verdicts and results in it.
#pragma once

#include <string>

#include "core/write_verdict.h"
#include "line/request.h"

namespace gateway {

class Core {
 public:
  virtual ~Core() = default;
  // A request for one variable; `retained` when the broker kept it.
  virtual WriteVerdict Write(const std::string& line,
                             const std::string& variable,
                             const ParsedRequest& request, bool retained) = 0;
  // Every line hands out its current values and health again.
  virtual void Republish() = 0;
};

}  // namespace gateway

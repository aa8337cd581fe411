// The running lines, as the doors find them. A reload installs the next
// set in one step, so that a variable that stays is never unknown, not
// even for a moment, and writes to lines that stay go on throughout.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "line/line_worker.h"

namespace gateway {

class LineTable : public Core {
 public:
  WriteVerdict Write(const std::string& line, const std::string& variable,
                     const ParsedRequest& request, bool retained) override;
  void Republish() override;

  using Lines = std::vector<std::shared_ptr<LineWorker>>;
  Lines Current();
  // Puts `next` in place of the running set and returns what is no longer
  // in it, for the caller to stop: once this returns, no door reaches those.
  Lines Replace(Lines next);
  void ForEach(const std::function<void(LineWorker&)>& visit);

 private:
  std::mutex mutex_;
  Lines lines_;
};

// The answer to a request for a line or variable that does not exist.
WriteVerdict UnknownVariable(const std::string& line,
                             const std::string& variable,
                             const ParsedRequest& request);

}  // namespace gateway

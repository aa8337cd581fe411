// What melbax shows of the driver's messages and telegrams, on stderr.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "format.h"
#include "melbax/driver.h"
#include "options.h"

namespace melbax::tool {

class MessageView {
 public:
  // Where messages go at the moment.
  enum class Show {
    kLive,    // to stderr as they arrive
    kHold,    // kept; printed only if the command fails
    kFooter,  // the last one under monitor's table
  };

  // `inRecords`: the printer's records carry the messages, so that at
  // normal verbosity they are not shown again as they come.
  MessageView(std::ostream& err, Verbosity verbosity, bool inRecords)
      : err_(err), verbosity_(verbosity), inRecords_(inRecords) {}

  void set(Show show) { show_ = show; }
  void Arrived(const Message& message);
  // A held command's messages, if it failed.
  void Held(const Outcome& outcome);
  void Trace(const TraceEvent& event);
  // The last message, for the footer.
  const std::string& last() const { return last_; }

 private:
  std::ostream& err_;
  Verbosity verbosity_;
  bool inRecords_;
  Show show_ = Show::kLive;
  std::string last_;
  std::optional<Clock::time_point> lastSent_;
};

}  // namespace melbax::tool

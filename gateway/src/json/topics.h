// Every topic the gateway publishes or takes, made here and nowhere else:
//   <base>/status                         online / offline (the last will)
//   <base>/<line>/status                  the line's health
//   <base>/<line>/<variable>              a value (retained)
//   <base>/<line>/<variable>/history      a stored value sent again
//   <base>/<line>/<variable>/set          a write request
//   <base>/<line>/<variable>/set/result   its result (not retained)
// where <base> is "<prefix>/<gateway name>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

class Topics {
 public:
  Topics(std::string_view prefix, std::string_view gatewayName);

  const std::string& base() const { return base_; }
  std::string GatewayStatus() const;
  std::string LineStatus(std::string_view line) const;
  std::string Value(std::string_view line, std::string_view variable) const;
  std::string History(std::string_view line, std::string_view variable) const;
  std::string Set(std::string_view line, std::string_view variable) const;
  std::string SetResult(std::string_view line, std::string_view variable) const;
  // What the gateway subscribes to: every variable's requests.
  std::string SetSubscription() const;

  struct SetTarget {
    std::string line;
    std::string variable;
  };
  // The line and variable of a request topic; empty for any other topic.
  std::optional<SetTarget> ParseSet(std::string_view topic) const;

 private:
  std::string base_;
};

}  // namespace gateway

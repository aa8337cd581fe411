/*
 * Builds every topic as the base joined to its parts with '/', and ParseSet maps a request topic
 * back to its line and variable. The base is "<prefix>/<name>", fixed at construction.
 */
#include "json/topics.h"

namespace gateway {
namespace {

constexpr std::string_view kSet = "/set";

// The reserve is exact: "plant" and "g1" give "plant/g1" in one allocation.
std::string Join(std::string_view a, std::string_view b) {
  std::string topic;
  topic.reserve(a.size() + 1 + b.size());
  topic.append(a).append("/").append(b);
  return topic;
}

}  // namespace

Topics::Topics(std::string_view prefix, std::string_view gatewayName)
    : base_(Join(prefix, gatewayName)) {}

std::string Topics::GatewayStatus() const { return Join(base_, "status"); }

std::string Topics::LineStatus(std::string_view line) const {
  return Join(Join(base_, line), "status");
}

std::string Topics::Value(std::string_view line,
                          std::string_view variable) const {
  return Join(Join(base_, line), variable);
}

std::string Topics::Set(std::string_view line,
                        std::string_view variable) const {
  // With base "p/g", line "L1" and variable "t", this gives "p/g/L1/t/set".
  return Value(line, variable).append(kSet);
}

std::string Topics::History(std::string_view line,
                            std::string_view variable) const {
  return Value(line, variable).append("/history");
}

std::string Topics::SetResult(std::string_view line,
                              std::string_view variable) const {
  return Set(line, variable).append("/result");
}

std::string Topics::SetSubscription() const {
  // Uses two single-level wildcards, one for the line and one for the variable: "p/g/+/+/set".
  return Join(base_, "+/+").append(kSet);
}

std::optional<Topics::SetTarget> Topics::ParseSet(
    std::string_view topic) const {
  // Needs the base, a slash, at least one character and "/set". The strict size check keeps the
  // middle's length above zero.
  if (topic.size() <= base_.size() + 1 + kSet.size() ||
      !topic.starts_with(base_) || topic[base_.size()] != '/' ||
      !topic.ends_with(kSet)) {
    return std::nullopt;
  }
  const std::string_view middle = topic.substr(
      base_.size() + 1, topic.size() - base_.size() - 1 - kSet.size());
  const auto slash = middle.find('/');
  // The middle needs exactly one slash with text on both sides: "p/g/L1/t/set" gives L1 and t,
  // while "p/g//t/set" and "p/g/L1/t/x/set" give nothing.
  if (slash == std::string_view::npos || slash == 0 ||
      slash + 1 == middle.size() ||
      middle.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return SetTarget{std::string(middle.substr(0, slash)),
                   std::string(middle.substr(slash + 1))};
}

}  // namespace gateway

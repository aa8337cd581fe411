// The Prometheus text exposition format (version 0.0.4), written in one
// place: families with HELP and TYPE, samples with escaped labels.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace gateway::web {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct MetricSample {
  std::string suffix;  // "", "_bucket", "_sum" or "_count"
  Labels labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  std::string type;  // counter, gauge or histogram
  std::vector<MetricSample> samples;
};

// A family without samples is left out: the format has no use for it.
std::string MetricsText(const std::vector<MetricFamily>& families);

// A sample's value as the format writes it: integers without a fraction,
// others in their shortest exact form, +Inf, -Inf and NaN.
std::string MetricValue(double value);

}  // namespace gateway::web

/*
 * Writes metric families in the Prometheus text format: for each family that has samples, a HELP
 * and a TYPE line, then one line per sample giving the name with its suffix, the labels in braces
 * when there are any, and the value.
 */
#include "web/metrics_text.h"

#include <charconv>
#include <cmath>

namespace gateway::web {
namespace {

// HELP escapes backslash and newline; label values the double quote too.
void AppendEscaped(std::string& out, const std::string& text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string MetricValue(double value) {
  if (std::isnan(value)) return "NaN";
  // The format spells non-finite values this way; to_chars would write "inf" and "nan".
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back as the same double: 3.0 is
  // "3", 0.1 is "0.1"; 64 bytes hold any double.
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, done.ptr);
}

std::string MetricsText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " ";
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE " + f.name + " " + f.type + "\n";
    for (const MetricSample& s : f.samples) {
      out += f.name + s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          // Label names are written as given; only their values are escaped.
          out += s.labels[i].first + "=\"";
          AppendEscaped(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ' + MetricValue(s.value) + '\n';
    }
  }
  return out;
}

}  // namespace gateway::web

/*
 * Merges the figures of several benchmark runs, one vector entry per distinct name, into one table
 * of medians. AddRun is called once per run on the same vector and appends each value to its
 * figure's list; PrintMedians then reads that vector. Because an entry is created only when its
 * name first appears, every figure holds at least one value, and its decimal count comes from that
 * first text.
 */
#include "run_median.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kaviros::bench {

void AddRun(std::istream& run, std::vector<FigureRuns>* figures) {
  std::string line;
  while (std::getline(run, line)) {
    const size_t colon = line.find(": ");
    // The separator must be colon and space, and colon == 0 drops a line with an empty name.
    if (colon == std::string::npos || colon == 0) continue;
    const std::string name = line.substr(0, colon);
    const std::string text = line.substr(colon + 2);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod must consume the whole text, so "26 ms" is skipped; the empty check is needed because
    // strtod on "" also leaves end at the terminator.
    if (text.empty() || *end != '\0') continue;
    auto figure =
        std::find_if(figures->begin(), figures->end(),
                     [&name](const FigureRuns& f) { return f.name == name; });
    if (figure == figures->end()) {
      const size_t point = text.find('.');
      // Counts the characters after the point: "1.0130" has size 6 and point 1, giving 4.
      const int decimals = point == std::string::npos
                               ? 0
                               : static_cast<int>(text.size() - point - 1);
      figures->push_back({name, decimals, {}});
      // Set from end() because push_back may have reallocated, which would leave the find_if
      // iterator invalid.
      figure = figures->end() - 1;
    }
    figure->values.push_back(value);
  }
}

void PrintMedians(const std::vector<FigureRuns>& figures, std::ostream& out) {
  for (const FigureRuns& figure : figures) {
    // Sorted as a copy, so the stored values keep their run order.
    std::vector<double> v = figure.values;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    // For four values, m is 2 and the median is the mean of v[1] and v[2].
    const double median = v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", figure.decimals, median);
    out << figure.name << ": " << text << "\n";
  }
}

}  // namespace kaviros::bench

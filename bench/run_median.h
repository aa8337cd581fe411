// The figures of several runs of the benchmarks merged into one table: each
// figure's median over the runs, in the order the figures first appear,
// with as many decimals as its first value.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace kaviros::bench {

struct FigureRuns {
  std::string name;
  int decimals = 0;
  std::vector<double> values;
};

// Adds the "name: number" lines of one run; other lines are left out.
void AddRun(std::istream& run, std::vector<FigureRuns>* figures);

// "name: median" per figure; the mean of the middle two for an even count.
void PrintMedians(const std::vector<FigureRuns>& figures, std::ostream& out);

}  // namespace kaviros::bench

// kaviros_bench_median RUN...: the figures of the runs' files, one "name:
// value" a line, as the median of each (see run_median.h).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "run_median.h"

int main(int argc, char** argv) {
  using namespace kaviros::bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RUN...\n", argv[0]);
    return 2;
  }
  std::vector<FigureRuns> figures;
  for (int i = 1; i < argc; ++i) {
    std::ifstream run(argv[i]);
    if (!run) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
      return 1;
    }
    AddRun(run, &figures);
  }
  PrintMedians(figures, std::cout);
  return 0;
}

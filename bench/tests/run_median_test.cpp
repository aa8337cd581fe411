/*
 * Tests AddRun and PrintMedians together through Medians, which feeds each string as one run into
 * a shared figure vector and returns the printed table.
 */
#include "run_median.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kaviros::bench {
namespace {

std::string Medians(const std::vector<std::string>& runs) {
  std::vector<FigureRuns> figures;
  for (const std::string& run : runs) {
    std::istringstream in(run);
    AddRun(in, &figures);
  }
  std::ostringstream out;
  PrintMedians(figures, out);
  return out.str();
}

TEST(RunMedian, TakesTheMiddleOfAnOddNumberOfRuns) {
  // Sorted, the values are 1.0090, 1.0130 and 1.0250, so the middle one is printed with four
  // decimals.
  EXPECT_EQ(Medians({"line.bit.ratio: 1.0130\n", "line.bit.ratio: 1.0090\n",
                     "line.bit.ratio: 1.0250\n"}),
            "line.bit.ratio: 1.0130\n");
}

TEST(RunMedian, AveragesTheMiddleTwoOfAnEvenNumber) {
  // Sorted 10, 20, 30, 90 gives (20 + 30) / 2 = 25, printed with the one decimal of "30.0".
  EXPECT_EQ(Medians({"peer.us: 30.0\n", "peer.us: 10.0\n", "peer.us: 20.0\n",
                     "peer.us: 90.0\n"}),
            "peer.us: 25.0\n");
}

TEST(RunMedian, KeepsTheDecimalsOfTheFirstValue) {
  // The mean, 26.5, printed with no decimals gives the expected "26".
  EXPECT_EQ(
      Medians({"peer.kaviros_sim.bytes: 26\n", "peer.kaviros_sim.bytes: 27\n"}),
      "peer.kaviros_sim.bytes: 26\n");
  // "5.00" sets two decimals, and sorted 4, 4.5, 5 gives 4.50.
  EXPECT_EQ(Medians({"syscalls.status: 5.00\n", "syscalls.status: 4\n",
                     "syscalls.status: 4.5\n"}),
            "syscalls.status: 4.50\n");
}

TEST(RunMedian, KeepsTheOrderOfTheFirstRunAndEachFiguresOwnValues) {
  // b and a keep the first run's order. The medians are 2 of {1, 3, 2} and 20 of {10, 30, 20}.
  EXPECT_EQ(Medians({"b: 1\na: 10\n", "a: 30\nb: 3\n", "b: 2\na: 20\n"}),
            "b: 2\na: 20\n");
}

TEST(RunMedian, LeavesOutLinesThatAreNoFigure) {
  // "run 1 of 1" is not wholly a number, and the empty line and "no figure" have no ": ".
  EXPECT_EQ(Medians({"bench: run 1 of 1\n\nno figure\nruns: 1\n"}),
            "runs: 1\n");
}

}  // namespace
}  // namespace kaviros::bench

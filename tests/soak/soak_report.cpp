/*
 * Print writes the run's summary from the Report and from the line's own counters: speed, faults
 * per kind, results and timings per transaction kind, wrong values by cause, burst statistics and
 * problems. Failures turns the same numbers into a list of reasons; an empty list means the soak
 * passed.
 */
#include "soak_report.h"

#include <cinttypes>
#include <cstdio>

namespace kaviros::soak {

void Print(const Report& r, const FaultyLine& line, const Options& o) {
  const double seconds = r.seconds;
  std::printf("soak: %" PRIu64
              " transactions in %.1f s (%.0f per second), "
              "read time-out %u ms, seed %" PRIu64 "\n",
              r.transactions, seconds, r.transactions / seconds, o.timeoutMs,
              o.seed);
  const auto faults = line.Faults();
  uint64_t injected = 0;
  // Index 0 is kNone, so `injected` counts only replies that really carried a fault.
  for (size_t i = 1; i < kFaultKinds; ++i) injected += faults[i];
  std::printf("soak: %" PRIu64 " replies, %" PRIu64 " with a fault:",
              line.Replies(), injected);
  for (size_t i = 1; i < kFaultKinds; ++i) {
    std::printf(" %s %" PRIu64, FaultName(static_cast<Fault>(i)), faults[i]);
  }
  std::printf("\n");
  // Result codes 0, 1 and 2 summed over all transaction kinds.
  std::array<uint64_t, 3> total{};
  for (size_t k = 0; k < kKinds; ++k) {
    std::printf("soak: %-12s results 0/1/2: %" PRIu64 " / %" PRIu64
                " / %" PRIu64 "; longest %.1f ms of a bound of %.0f ms\n",
                kKindNames[k], r.results[k][0], r.results[k][1],
                r.results[k][2], r.longestMs[k], r.boundMs[k]);
    for (size_t i = 0; i < 3; ++i) total[i] += r.results[k][i];
  }
  std::printf("soak: all results 0/1/2: %" PRIu64 " / %" PRIu64 " / %" PRIu64
              "\n",
              total[0], total[1], total[2]);
  const BurstCounters b = line.Bursts();
  std::printf(
      "soak: %" PRIu64 " values checked; wrong values accepted: %" PRIu64
      " from one corrupted byte, %" PRIu64 " from several, %" PRIu64
      " from late true replies (to the same or another request), %" PRIu64
      " unexplained\n",
      r.valuesChecked, r.wrongSingle, r.wrongSeveral, r.wrongStale,
      r.wrongOther);
  // The percentage is guarded against zero underSum. With 512 replies under the sum and 2 still
  // fitting, it prints 0.39%.
  std::printf("soak: replies with several corrupted bytes: %" PRIu64
              ", %" PRIu64
              " of them with two or more under the checksum, "
              "whose 8-bit sum still fitted in %" PRIu64
              " (%.2f%%; an 8-bit sum misses about 1/256 = 0.39%%); "
              "undetectable by every check of the telegram: %" PRIu64 "\n",
              b.replies, b.underSum, b.sumFits,
              b.underSum ? 100.0 * static_cast<double>(b.sumFits) /
                               static_cast<double>(b.underSum)
                         : 0.0,
              b.undetectable);
  std::printf(
      "soak: writes reported done before the controller had read "
      "them (a late acknowledgement of an earlier write): %" PRIu64 "\n",
      r.confirmedEarly);
  // Printed only when some transaction left requests unhandled after the 5 s wait.
  if (r.unsettled > 0) {
    std::printf("soak: %" PRIu64
                " transactions whose requests the simulator "
                "had not all handled after 5 s\n",
                r.unsettled);
  }
  // Soak keeps no more than the first 20 problems.
  for (const std::string& problem : r.problems) {
    std::printf("soak: problem: %s\n", problem.c_str());
  }
}

std::vector<std::string> Failures(const Report& r, const FaultyLine& line) {
  std::vector<std::string> failures;
  const auto add = [&](bool failed, std::string why) {
    if (failed) failures.push_back(std::move(why));
  };
  add(r.wrongSingle > 0, "wrong values from one corrupted byte");
  add(r.wrongOther > 0, "wrong values no damaged or late reply explains");
  add(r.hangs > 0, "transactions past their bound");
  add(!r.problems.empty(), "problems (listed above)");
  add(!line.Failure().empty(), "the simulator failed: " + line.Failure());
  // Several corrupted bytes reach a value only through a checksum that
  // still fits.
  const BurstCounters b = line.Bursts();
  // Every wrong value from several corrupted bytes needs a damaged reply whose checksum still
  // fitted, so the count may not exceed sumFits.
  add(r.wrongSeveral > b.sumFits,
      "more wrong values from several corrupted bytes (" +
          std::to_string(r.wrongSeveral) +
          ") than damaged replies whose "
          "checksum still fitted (" +
          std::to_string(b.sumFits) + ")");
  // Late true replies are the protocol's limit, and rare: about 1 in
  // 100 000 values.
  const uint64_t staleBound = 3 + r.valuesChecked / 20000;
  add(r.wrongStale > staleBound,
      std::to_string(r.wrongStale) +
          " wrong values from late true replies, more than " +
          std::to_string(staleBound));
  add(r.unsettled > 0, std::to_string(r.unsettled) +
                           " transactions whose requests the simulator had "
                           "not handled after 5 s");
  return failures;
}

}  // namespace kaviros::soak

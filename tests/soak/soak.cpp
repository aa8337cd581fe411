// Soak under faults: the real driver, loaded by libmelbax, reads and writes
// known values of simulated controllers over a pseudo-terminal while the
// line damages replies by chance. The controllers stand still, so every
// value the host gets is checked against the model; wrong values are traced
// back to the reply that carried them and sorted by how many of its bytes
// were corrupted.
//
//   kaviros_soak [--transactions N] [--minutes M] [--seed S]
//                [--timeout-ms T] [--fault-rate P] [--driver PATH]
//                [--progress N] [--show-wrong]
//
// Exit status 0 when no wrong value came from a single corrupted byte, none
// is unexplained, wrong values from several bytes and late replies stay in
// their bounds, no transaction hung past its bound and nothing else broke;
// 1 otherwise; 2 for bad options or a rig that did not start.
#include <cstdio>
#include <memory>
#include <string>

#include "faulty_line.h"
#include "melbax/driver.h"
#include "melbax/instance.h"
#include "soak_options.h"
#include "soak_report.h"
#include "soak_run.h"

int main(int argc, char** argv) {
  using namespace kaviros::soak;
  Options options;
#ifdef KAVIROS_SOAK_DRIVER
  options.driver = KAVIROS_SOAK_DRIVER;
#else
  options.driver = melbax::DefaultDriverPath();
#endif
  if (const auto status = ParseOptions(argc, argv, &options)) return *status;

  LineOptions lineOptions;
  lineOptions.readTimeout = std::chrono::milliseconds(options.timeoutMs);
  lineOptions.seed = options.seed;
  lineOptions.chance = FaultChances(options.faultRate);
  FaultyLine line(lineOptions);
  std::string error;
  if (!line.Start(&error)) {
    std::fprintf(stderr, "soak: no pseudo-terminal: %s\n", error.c_str());
    return 2;
  }
  melbax::SetStrayMessageSink(nullptr);
  std::shared_ptr<melbax::Driver> driver =
      melbax::Driver::Load(options.driver, error);
  if (!driver) {
    std::fprintf(stderr, "soak: cannot load %s: %s\n", options.driver.c_str(),
                 error.c_str());
    return 2;
  }
  Report report;
  if (!RunSoak(options, line, driver, &report, &error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    return 2;
  }
  Print(report, line, options);
  const std::vector<std::string> failures = Failures(report, line);
  line.Stop();
  for (const std::string& failure : failures) {
    std::printf("soak: failed: %s\n", failure.c_str());
  }
  std::printf("soak: %s\n", failures.empty() ? "PASSED" : "FAILED");
  return failures.empty() ? 0 : 1;
}

/*
 * Binds each command-line flag to a field of Options with CLI11 and keeps the field's current
 * value as the shown default. It checks the ranges of the minutes, the time-out and the fault
 * rate. It returns nullopt to go on, or the exit status to leave with.
 */
#include "soak_options.h"

#include <CLI/CLI.hpp>

namespace kaviros::soak {

std::optional<int> ParseOptions(int argc, char** argv, Options* options) {
  CLI::App app(
      "Soak under faults: the real driver against simulated controllers on "
      "a pseudo-terminal, replies damaged by chance.",
      "kaviros_soak");
  // KAVIROS_VERSION must be defined as a string literal at build time for this concatenation to
  // compile.
  app.set_version_flag("--version", "kaviros_soak " KAVIROS_VERSION);
  app.add_option("--transactions", options->transactions, "transactions to run")
      ->capture_default_str();
  app.add_option("--minutes", options->minutes,
                 "stop after this many minutes (0: no limit)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--seed", options->seed, "seed of the faults and choices")
      ->capture_default_str();
  app.add_option("--timeout-ms", options->timeoutMs,
                 "the driver's read time-out")
      ->check(CLI::Range(1u, 60000u))
      ->capture_default_str();
  app.add_option("--fault-rate", options->faultRate,
                 "chance of a fault per reply")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--driver", options->driver, "the driver library")
      ->capture_default_str();
  app.add_option("--progress", options->progress,
                 "a line every N transactions (0: none)")
      ->capture_default_str();
  app.add_flag("--show-wrong", options->showWrong,
               "the telegrams behind every wrong value");
  // CLI11 raises ParseError for --help and --version too. app.exit prints the message and returns
  // 0 for those, and any nonzero status becomes 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace kaviros::soak

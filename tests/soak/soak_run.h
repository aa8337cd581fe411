// One soak: transactions of every kind against the faulty line, each value
// checked against the model, until the count or the time is reached.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faulty_line.h"
#include "melbax/driver.h"
#include "soak_options.h"

namespace kaviros::soak {

constexpr size_t kKinds = 5;
extern const char* const kKindNames[kKinds];

struct Report {
  double seconds = 0;
  uint64_t transactions = 0;
  std::array<std::array<uint64_t, 3>, kKinds> results{};
  uint64_t valuesChecked = 0;
  uint64_t wrongSingle = 0;     // from a reply with one corrupted byte
  uint64_t wrongSeveral = 0;    // from a reply with several
  uint64_t wrongStale = 0;      // an earlier true reply, arriving late
  uint64_t wrongOther = 0;      // no damaged reply explains it
  uint64_t confirmedEarly = 0;  // writes acknowledged before they arrived
  std::array<double, kKinds> longestMs{};
  std::array<double, kKinds> boundMs{};
  uint64_t hangs = 0;
  uint64_t unsettled = 0;
  std::vector<std::string> problems;
};

// Runs the soak; false (with `error`) when the driver did not start.
bool RunSoak(const Options& options, FaultyLine& line,
             std::shared_ptr<melbax::Driver> driver, Report* report,
             std::string* error);

// The chance of each fault per reply, for a total of `rate`.
std::array<double, kFaultKinds> FaultChances(double rate);

}  // namespace kaviros::soak

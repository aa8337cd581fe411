// What a soak found, printed, and whether it passed.
#pragma once

#include <string>
#include <vector>

#include "faulty_line.h"
#include "soak_options.h"
#include "soak_run.h"

namespace kaviros::soak {

void Print(const Report& report, const FaultyLine& line,
           const Options& options);

// Why the soak failed, one line each; empty when it passed.
std::vector<std::string> Failures(const Report& report, const FaultyLine& line);

}  // namespace kaviros::soak

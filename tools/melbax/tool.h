// melbax as a function of its arguments and streams, so that tests run it
// in-process.
#pragma once

#include <string>
#include <vector>

#include "tool_io.h"

namespace melbax::tool {

// Runs the command line (without the program name) and returns the exit
// status: the worst driver result met, or 2 for bad arguments.
int RunTool(const std::vector<std::string>& args, ToolIo& io);

}  // namespace melbax::tool

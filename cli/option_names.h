// The names a command line declares, for completion scripts and the tests
// that keep those scripts in step with the parser.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace kaviros::cli {

inline std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_snames()) {
      names.push_back("-" + name);
    }
    for (const std::string& name : option->get_lnames()) {
      names.push_back("--" + name);
    }
  }
  return names;
}

}  // namespace kaviros::cli

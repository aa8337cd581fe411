// The starting plant file scan writes for melbax-gateway: one line at the
// setting where stations answered, each station's cycle values F0 to F3
// as variables, and commented examples of parameters to add by hand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "melbax/driver.h"

namespace melbax::tool {

// Where Ctrl-C cut the scan short.
struct PlantCut {
  std::string line;                  // the setting it stopped at ("9600 8E1")
  int station;                       // the first station not asked there
  int lastStation;                   // the end of the range
  std::vector<std::string> untried;  // later settings, not begun
};

struct PlantStart {
  std::string port;  // as the user named it
  LineSettings line;
  std::vector<int> stations;  // at least one
  // Where else stations answered, for a comment ("9600 8E1: 03").
  std::vector<std::string> elsewhere;
  // Said first, so that nobody takes the file for the whole line.
  std::optional<PlantCut> cut;
};

std::string StartingPlant(const PlantStart& start);

// Creates `path` with `text`; never replaces a file that is there. False
// with the reason in `error`.
bool WriteNewFile(const std::string& path, const std::string& text,
                  std::string& error);

// Empty when `path` can be created; else why not, for a refusal before a
// scan takes its time.
std::string NewFileTrouble(const std::string& path);

}  // namespace melbax::tool

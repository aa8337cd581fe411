// What melbax runs against: its streams, what they are, and how it stops
// and waits; tests give their own.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>

namespace melbax::tool {

struct ToolIo {
  std::ostream& out;
  std::ostream& err;
  // A terminal gets monitor's live table, anything else CSV lines.
  bool outIsTerminal = false;
  int terminalColumns = 80;
  // The number of the signal that asks the run to stop (SIGINT for
  // Ctrl-C), set by its handler: monitor stops after the poll in progress,
  // scan after the station.
  const volatile std::sig_atomic_t* stop = nullptr;
  // How monitor waits between polls; by default in short slices, watching
  // `stop`.
  std::function<void(std::chrono::milliseconds)> sleep;
  // A terminal gets scan's progress bar.
  bool errIsTerminal = false;
};

}  // namespace melbax::tool

// r2600-sim as a process, for the Linux cases that run the simulator as
// its users do.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace kaviros::e2e {

// It stops when this object goes, and also when the test program dies: it
// is started with --exit-on-eof on a pipe that only this process holds.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(std::vector<std::string> args);
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // The terminal it serves, from the first line of its output; empty when
  // it did not start.
  const std::string& port() const { return port_; }
  // Waits up to twenty seconds for `text` on its standard error (with
  // --verbose it logs every request there).
  bool WaitForError(const std::string& text);
  // Stops it as Ctrl-C would and returns its exit status and standard
  // error (its summary).
  Finished Stop();

 private:
  RunningProgram program_;
  bool stopped_ = false;
  std::string port_;
};

}  // namespace kaviros::e2e

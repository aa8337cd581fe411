/*
 * Runs r2600-sim with --exit-on-eof and takes the terminal name from its first line of output.
 * Stop ends it with SIGINT and returns its status. Otherwise the destructor closes its input so
 * that it exits by itself.
 */
#include "sim_process.h"

#include <signal.h>

namespace kaviros::e2e {
namespace {

using Stream = RunningProgram::Stream;

std::vector<std::string> ExitingOnEof(std::vector<std::string> args) {
  args.push_back("--exit-on-eof");
  return args;
}

}  // namespace

SimulatorProcess::SimulatorProcess(std::vector<std::string> args)
    : program_(R2600SIM_PROGRAM, ExitingOnEof(std::move(args))) {
  // The first line of its output names the terminal.
  if (!program_.ReadUntil(Stream::kOut, "\n", std::chrono::seconds(20))) {
    // Leaves port_ empty, which port() reports as a failed start.
    return;
  }
  const std::string& text = program_.Text(Stream::kOut);
  // Keeps only the text before the first newline, even if more output was already read.
  port_ = text.substr(0, text.find('\n'));
}

bool SimulatorProcess::WaitForError(const std::string& text) {
  return program_.ReadUntil(Stream::kErr, text, std::chrono::seconds(20));
}

Finished SimulatorProcess::Stop() {
  stopped_ = true;
  program_.Signal(SIGINT);
  return program_.Finish(std::chrono::seconds(20));
}

SimulatorProcess::~SimulatorProcess() {
  // Stop has already waited for it to finish.
  if (stopped_) return;
  program_.CloseInput();  // --exit-on-eof: it stops by itself
  program_.Finish(std::chrono::seconds(10));
}

}  // namespace kaviros::e2e

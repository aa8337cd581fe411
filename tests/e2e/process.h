// Programs run as processes by the tests, the one spawner they share:
// process.cpp on Linux, process_win32.cpp on Windows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace kaviros::e2e {

// What a finished program left. Line ends read as "\n" on every system.
struct Finished {
  int status = -1;  // exit status; 128 + signal when killed; -1 if it hung
  std::string out;
  std::string err;
};

// Runs `program` with `args` and `extraEnvironment` ("NAME=value") added,
// standard input empty; kills it after `limit`. A program that cannot be
// started leaves status -1 and the reason in `err`.
Finished RunProgram(const std::string& program,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnvironment = {},
                    std::chrono::seconds limit = std::chrono::seconds(60));

#ifndef _WIN32
// Where a long-running program's output goes when nobody reads it as it
// comes: appended to this file, so that it never blocks on a full pipe.
struct OutputFile {
  std::string path;
};

// A program left running, its standard streams on pipes that only this
// process holds (or its output in a file); killed when this goes if it has
// not ended.
class RunningProgram {
 public:
  enum class Stream { kOut, kErr };

  RunningProgram(const std::string& program, std::vector<std::string> args,
                 const std::vector<std::string>& extraEnvironment = {});
  // Standard input empty, standard output and error appended to `output`.
  RunningProgram(const OutputFile& output, const std::string& program,
                 std::vector<std::string> args);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ >= 0 || status_ != -1; }
  // Whether it has not ended yet; an ended one is waited for here.
  bool Running();
  // Reads `stream` until what it gave holds `text`; false when the stream
  // ends first or `limit` passes.
  bool ReadUntil(Stream stream, const std::string& text,
                 std::chrono::seconds limit);
  // What it gave on `stream` so far.
  const std::string& Text(Stream stream) const;
  // Its standard input at its end.
  void CloseInput();
  void Signal(int signal);
  // Reads both streams to their end and waits for it; after `limit` it is
  // killed and the status is -1.
  Finished Finish(std::chrono::seconds limit);

 private:
  void Spawn(const std::string& program, std::vector<std::string> args,
             const std::vector<std::string>& extraEnvironment, int in, int out,
             int err);

  pid_t pid_ = -1;
  int status_ = -1;  // once it has ended
  int in_ = -1;
  int fds_[2] = {-1, -1};  // out, err
  std::string text_[2];
};
#endif

}  // namespace kaviros::e2e

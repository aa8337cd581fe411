// Another program started by a bench program, its output sent to files:
// strace around a bench, and the broker, simulators and gateway of the
// gateway benches. A child still running when its owner goes is ended, so
// that nothing a failed step started keeps running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kaviros::bench {

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs argv[0] (found on PATH when it has no slash) with standard output
  // and error to the files named ("" for /dev/null, "-" for this program's
  // own); false when it could not start, with the reason on standard error.
  bool Start(const std::vector<std::string>& argv,
             const std::string& outPath = "", const std::string& errPath = "");
  void Signal(int signal) const;
  // Its exit status (128 + signal when one ended it), -1 if none ran.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The folder of this program: the other programs of the build are beside it.
std::string OwnFolder();

}  // namespace kaviros::bench

/*
 * Starts another program with posix_spawnp, sends its standard output and error to files, and
 * holds its pid so it can be signalled and waited for. pid_ is -1 whenever no process is held. A
 * move hands the pid over and leaves the source at -1, so the destructor ends a process from one
 * Child only. The destructor sends SIGTERM, then waits.
 */
#include "child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace kaviros::bench {

Child::~Child() {
  if (pid_ <= 0) return;
  Signal(SIGTERM);
  Wait();
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old process goes into gone, whose destructor signals it and waits before other's pid is
    // taken.
    Child gone(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

bool Child::Start(const std::vector<std::string>& argv,
                  const std::string& outPath, const std::string& errPath) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp needs a null-ended array; the pointers point into argv's strings, which outlive
  // the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const auto redirect = [&files](int fd, const std::string& path) {
    // "-" adds no action, so the child keeps this program's stream.
    if (path == "-") return;
    posix_spawn_file_actions_addopen(&files, fd,
                                     path.empty() ? "/dev/null" : path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  };
  redirect(STDOUT_FILENO, outPath);
  redirect(STDERR_FILENO, errPath);
  const int error =
      posix_spawnp(&pid_, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) {
    // Reset so that Wait and the destructor treat the spawn as never having happened.
    pid_ = -1;
    std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(error));
    return false;
  }
  return true;
}

void Child::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // A wait cut short by a signal is made again.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Ended by SIGTERM (15): 128 + 15 = 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string OwnFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace kaviros::bench

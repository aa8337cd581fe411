/*
 * Starts test programs with posix_spawn and collects what they print. RunningProgram connects the
 * child's standard input, output and error to close-on-exec pipes, or, in its file form, takes
 * input from /dev/null and appends both output streams to one file. What it reads from the pipes
 * goes into the text_ buffers, and the error buffer also takes the reason when a program cannot be
 * started. ReadUntil, Running, Signal and CloseInput may be called while the program runs. Finish
 * drains both pipes, waits against one shared deadline, kills a program still running then and
 * moves the buffers out, so it belongs last. The destructor kills and reaps a child not yet waited
 * for; RunProgram is the one-shot form that closes input at once and then finishes.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// POSIX defines environ but no standard header is required to declare it; Spawn appends these
// inherited entries after the extra ones.
extern char** environ;

namespace kaviros::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so the child keeps only the copies dup2'd onto 0 to 2; a stray
// inherited write end would keep the parent's reads from ever seeing end of stream.
struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
};

// Resetting to -1 makes a second call a no-op, so the destructor may close what CloseInput or
// Finish already closed.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Exit status, or 128 + signal.
int StatusOf(int wait) {
  // For example, exit(3) gives 3 and death by SIGKILL (9) gives 137; a status that is neither
  // gives -1.
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
  return -1;
}

// Waits for the process until `until`; -2 when it is still running then.
int WaitUntil(pid_t pid, Clock::time_point until) {
  int wait = 0;
  while (true) {
    // WNOHANG polling every 5 ms lets the deadline be checked between tries; any error other than
    // EINTR, such as a child already reaped, gives -1, kept apart from the -2 of a timeout.
    const pid_t done = waitpid(pid, &wait, WNOHANG);
    if (done == pid) return StatusOf(wait);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The blocking waitpid after SIGKILL leaves no zombie behind; the status it collects is discarded.
void Reap(pid_t pid) {
  kill(pid, SIGKILL);
  int wait = 0;
  while (waitpid(pid, &wait, 0) < 0 && errno == EINTR) {
  }
}

// Reads what is there; false at the end of the stream.
bool ReadSome(int fd, std::string& into) {
  char buffer[4096];
  // One read takes at most 4096 bytes, so callers loop until the stream ends.
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // EINTR counts as "more may come" so the caller retries; end of stream (0) and any other error
  // give false and the caller closes the descriptor.
  return n < 0 && errno == EINTR;
}

// Waits up to 100 ms for `fd` to have something (or its end).
bool Ready(int fd) {
  pollfd ready{fd, POLLIN, 0};
  // The 100 ms timeout lets ReadUntil recheck its deadline; a hang-up also wakes poll, and the
  // following read then returns 0 and ends the stream.
  return poll(&ready, 1, 100) > 0;
}

}  // namespace

RunningProgram::RunningProgram(
    const std::string& program, std::vector<std::string> args,
    const std::vector<std::string>& extraEnvironment) {
  // On a pipe failure the reason goes to the error buffer and pid_ stays -1, so started() is false
  // and Finish returns status -1 with that reason.
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    text_[1] = std::string("cannot make pipes: ") + std::strerror(errno);
    for (int* fd :
         {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) {
      CloseFd(*fd);
    }
    return;
  }
  Spawn(program, std::move(args), extraEnvironment, in.read, out.write,
        err.write);
  // The parent closes the child's ends right after spawning; holding out.write or err.write open
  // here would keep end of stream from ever arriving on the read ends.
  CloseFd(in.read);
  CloseFd(out.write);
  CloseFd(err.write);
  in_ = in.write;
  // The read ends are indexed as Stream: 0 for output, 1 for error.
  fds_[0] = out.read;
  fds_[1] = err.read;
}

RunningProgram::RunningProgram(const OutputFile& output,
                               const std::string& program,
                               std::vector<std::string> args) {
  // Output and error share the single O_APPEND descriptor, so both land interleaved in one file;
  // fds_ stay -1, so Finish only waits for the exit.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(output.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0600);
  if (in < 0 || out < 0) {
    text_[1] = "cannot open " + output.path + ": " + std::strerror(errno);
  } else {
    Spawn(program, std::move(args), {}, in, out, out);
  }
  // The child already holds its own copies, so the parent's descriptors close here whether or not
  // the spawn worked; CloseFd ignores the -1 of a failed open.
  CloseFd(in);
  CloseFd(out);
}

void RunningProgram::Spawn(const std::string& program,
                           std::vector<std::string> args,
                           const std::vector<std::string>& extraEnvironment,
                           int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The same descriptor may be passed for out and err, as the file form does.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Signals the test's threads block must not stay blocked in the program.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The empty mask at 135 is applied only because this flag is set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // args is taken by value, so putting the program path in as argv[0] leaves the caller's vector
  // untouched.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Copied because data() must give non-const char*; envStrings must outlive posix_spawn, and an
  // extra entry with an inherited name is kept alongside the inherited one.
  std::vector<std::string> envStrings = extraEnvironment;
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  // posix_spawn takes the path as given, with no PATH search, and reports failure as its return
  // value rather than in errno, hence strerror(failed).
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, &attributes,
                                 argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    text_[1] = "cannot start " + program + ": " + std::strerror(failed);
  }
}

bool RunningProgram::Running() {
  if (pid_ < 0) return false;
  int wait = 0;
  const pid_t done = waitpid(pid_, &wait, WNOHANG);
  // A zero return means still running, and EINTR is taken as still running too; otherwise the
  // status is stored so started() stays true after pid_ is cleared.
  if (done == 0 || (done < 0 && errno == EINTR)) return true;
  status_ = done == pid_ ? StatusOf(wait) : -1;
  pid_ = -1;
  return false;
}

RunningProgram::~RunningProgram() {
  // Only a child not yet reaped by Running or Finish is killed here, so a reused pid is not
  // signalled.
  if (pid_ >= 0) Reap(pid_);
  CloseFd(in_);
  CloseFd(fds_[0]);
  CloseFd(fds_[1]);
}

bool RunningProgram::ReadUntil(Stream stream, const std::string& text,
                               std::chrono::seconds limit) {
  const int which = static_cast<int>(stream);
  const auto until = Clock::now() + limit;
  // The whole buffer is searched on each pass, so text read earlier, even by another call, counts
  // and returns true without reading.
  while (text_[which].find(text) == std::string::npos) {
    if (fds_[which] < 0 || Clock::now() >= until) return false;
    if (!Ready(fds_[which])) continue;
    // At end of stream the descriptor closes and the next pass returns false unless the text
    // already arrived.
    if (!ReadSome(fds_[which], text_[which])) CloseFd(fds_[which]);
  }
  return true;
}

const std::string& RunningProgram::Text(Stream stream) const {
  return text_[static_cast<int>(stream)];
}

// Gives the child end of file on its standard input; RunProgram relies on this for its empty
// input.
void RunningProgram::CloseInput() { CloseFd(in_); }

void RunningProgram::Signal(int signal) {
  // Does nothing once the child has been reaped, since pid_ is then -1.
  if (pid_ >= 0) kill(pid_, signal);
}

Finished RunningProgram::Finish(std::chrono::seconds limit) {
  Finished finished;
  const auto until = Clock::now() + limit;
  // poll ignores negative descriptors, so a stream that has already ended drops out while the
  // other is still read.
  while ((fds_[0] >= 0 || fds_[1] >= 0) && Clock::now() < until) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    // A timeout or an interrupted poll just rechecks the loop condition.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents != 0 && !ReadSome(fds_[i], text_[i])) {
        CloseFd(fds_[i]);
      }
    }
  }
  // Waiting uses what is left of the deadline the draining already spent; a child reaped earlier
  // by Running keeps the status_ stored then.
  if (pid_ >= 0) {
    status_ = WaitUntil(pid_, until);
    if (status_ == -2) {
      Reap(pid_);
      status_ = -1;
    }
    pid_ = -1;
  }
  finished.status = status_;
  // The buffers are moved out, so Text after Finish no longer holds the output.
  finished.out = std::move(text_[0]);
  finished.err = std::move(text_[1]);
  return finished;
}

Finished RunProgram(const std::string& program,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnvironment,
                    std::chrono::seconds limit) {
  RunningProgram running(program, args, extraEnvironment);
  // Closing input at once gives the program an empty standard input, as the header promises.
  running.CloseInput();
  return running.Finish(limit);
}

}  // namespace kaviros::e2e

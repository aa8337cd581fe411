/*
 * Runs a test program on Windows with CreateProcessA and gathers its output once it has ended.
 * Each argument is quoted so the C runtime splits the command line back into the same arguments,
 * and the environment block puts the extra entries before the inherited ones. Standard output and
 * error go to two inheritable temporary files owned by Capture objects. These are read, with
 * "\r\n" turned into "\n", only after the process has ended or been terminated at the time limit,
 * and deleted when the captures go.
 */
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "process.h"

namespace kaviros::e2e {
namespace {

// A file the child writes to, read once it has ended: pipes would need a
// reader each while it runs.
class Capture {
 public:
  explicit Capture(const char* what) {
    char directory[MAX_PATH];
    char name[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    // A unique number of 0 makes GetTempFileNameA create a new file, using the first three
    // characters of `what` as the name's prefix.
    GetTempFileNameA(directory, what, 0, name);
    path_ = name;
    // bInheritHandle TRUE lets the child receive this handle through CreateProcessA's inherited
    // handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  }
  ~Capture() {
    // The handle is closed first, since a file opened without delete sharing cannot be deleted
    // while this handle is open.
    Release();
    DeleteFileA(path_.c_str());
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  HANDLE handle() const { return handle_; }
  // The text, with the C runtime's "\r\n" read as "\n".
  std::string Take() {
    // The child has ended by now, so closing this handle leaves the file complete for reading; for
    // example "a\r\nb\r" becomes "a\nb\r", since only a "\r" followed by "\n" is dropped.
    Release();
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream raw;
    raw << in.rdbuf();
    std::string text = raw.str();
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        continue;
      }
      lines += text[i];
    }
    return lines;
  }

 private:
  void Release() {
    // Resetting to INVALID_HANDLE_VALUE lets Take and the destructor both call this.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  std::string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// One argument as the C runtime splits a command line again.
std::string Quoted(const std::string& arg) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

// This process's environment with `extra` before it, as CreateProcess
// takes it.
std::string Environment(const std::vector<std::string>& extra) {
  std::string block;
  // Each entry ends with its NUL; the block as a whole ends with one more NUL, added at 404.
  for (const std::string& entry : extra) block += entry + '\0';
  char* inherited = GetEnvironmentStringsA();
  for (const char* entry = inherited; *entry != '\0';
       entry += std::strlen(entry) + 1) {
    block += std::string(entry) + '\0';
  }
  FreeEnvironmentStringsA(inherited);
  return block + '\0';
}

}  // namespace

Finished RunProgram(const std::string& program,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnvironment,
                    std::chrono::seconds limit) {
  // The program is quoted too, so a path with spaces stays a single argv[0].
  std::string command = Quoted(program);
  for (const std::string& arg : args) {
    command += ' ';
    command += Quoted(arg);
  }
  std::string environment = Environment(extraEnvironment);
  Capture out("out");
  Capture err("err");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // The child gets no standard input handle at all.
  startup.hStdInput = nullptr;
  startup.hStdOutput = out.handle();
  startup.hStdError = err.handle();
  PROCESS_INFORMATION process{};
  Finished finished;
  // bInheritHandles TRUE is what hands the capture files to the child; on failure the status stays
  // -1, and the captures delete their files when they go.
  if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      0, environment.data(), nullptr, &startup, &process)) {
    finished.err =
        "cannot start " + program + ": error " + std::to_string(GetLastError());
    return finished;
  }
  // For example, the default 60 seconds becomes a wait of 60000 ms.
  const auto waitMs = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  if (WaitForSingleObject(process.hProcess, waitMs) == WAIT_OBJECT_0) {
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    finished.status = static_cast<int>(status);
  } else {
    // The wait after terminating lets the capture files be read whole; finished.status keeps its
    // -1 rather than the exit code 99 given here.
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  finished.out = out.Take();
  finished.err = err.Take();
  return finished;
}

}  // namespace kaviros::e2e

// Child processes on Linux: the task and pipe facilities that the application's supervisor needs,
// built on posix_spawn and plain pipes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::platform::linuxos {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A child process started from an executable path with an argument list. The child inherits
// standard error, the environment and the working directory; its signal mask and signal
// dispositions start from the defaults whatever the parent has blocked or ignored.
//
// When `pipeStandardOutput` is set, the child's standard output is the write end of a new pipe and
// this object keeps the read end; nothing reads it unless asked to. Every descriptor this facility
// opens is close-on-exec, so no other child ever inherits a pipe end (which would keep a reader
// waiting for an end of file that never comes).
//
// A child that is never waited for is reaped in the background once this object goes, without
// being signalled, so that it leaves no zombie when it ends.
class ChildProcess {
 public:
  struct LaunchResult;

  // Starts the child. argv[0] is the executable path itself. On failure the result holds no
  // process and an error text that names the executable and the system's reason.
  static LaunchResult launch(const std::string& executable, const std::vector<std::string>& arguments,
                             bool pipeStandardOutput);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t processIdentifier() const { return pid_; }

  // The read end of the standard-output pipe, for callers that read it piecemeal; -1 when the
  // output is not piped.
  int standardOutputDescriptor() const { return standardOutput_.get(); }

  // Reads the standard-output pipe until every writer has closed it: the child and anything the
  // child started that kept the descriptor. Empty when the output is not piped.
  std::string readStandardOutputToEnd();

  // Blocks until the child has ended and returns its wait status (as from waitpid). Later calls
  // return the same status.
  int waitUntilExit();

 private:
  ChildProcess(pid_t pid, UniqueFd standardOutput) : pid_(pid), standardOutput_(std::move(standardOutput)) {}

  pid_t pid_;
  UniqueFd standardOutput_;
  std::optional<int> waitStatus_;
};

struct ChildProcess::LaunchResult {
  std::unique_ptr<ChildProcess> process;  // null on failure
  std::string error;                      // set on failure
};

// Runs "/bin/sh" with "-c" and `commandLine`, reads its standard output to the end and waits for
// it. `output` holds the raw bytes; `status` the wait status. `launched` is false (and `error` set)
// when the shell could not be started.
struct ShellRun {
  bool launched = false;
  std::string output;
  int status = 0;
  std::string error;
};
ShellRun runShell(const std::string& commandLine);

// Runs "/bin/kill" with "-9" and `pid` as given, and waits until it exits. Returns kill's wait
// status, or -1 when it could not be started.
int killWithSigkill(const std::string& pid);

// The application bundle that holds the running executable: for an executable at
// B/Contents/MacOS/<name> that is B; for an executable outside such a layout, its own folder.
// Absent only when the executable's path cannot be read.
std::optional<std::string> mainBundlePath();

}  // namespace lumaret::platform::linuxos

#pragma once
// Processes on a POSIX system: children started with posix_spawn, plain pipes, the process's
// own standard output and exit, and the bundle that holds its executable.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace lumaret::platform::posix {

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

// Both ends of a new pipe, close-on-exec, so that no child inherits an end by accident: a stray
// copy of a writing end would keep its reader waiting for an end of data that never comes.
// `error` is the errno value when the pipe could not be made (both ends then invalid).
struct PipeEnds {
  UniqueFd reading;
  UniqueFd writing;
  int error = 0;
};
PipeEnds openPipe();

// Reads `fd` until the end of data.
std::string readToEnd(int fd);

// A child process started from an executable path. argv[0] is the path itself. The child inherits
// standard error, the environment and the working directory; its signal mask and dispositions
// start from the defaults, whatever this process blocks or ignores for its own signal handling.
//
// A child that nobody waited for is reaped in the background once this object goes (without being
// signalled), so that it leaves no zombie when it ends.
class ChildProcess {
 public:
  struct LaunchResult {
    std::unique_ptr<ChildProcess> process;  // null on failure
    int error = 0;                          // errno value on failure
  };
  // `standardOutput`, when not -1, becomes the child's descriptor 1.
  static LaunchResult launch(const std::string& executable, const std::vector<std::string>& arguments,
                             int standardOutput = -1);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t processIdentifier() const { return pid_; }
  // Blocks until the child has ended and returns its wait status; later calls return it again.
  int waitUntilExit();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  std::optional<int> waitStatus_;
};

// The process family on posix_spawn.
class PosixProcesses final : public Processes {
 public:
  std::unique_ptr<Process> makeProcess() override;
  std::shared_ptr<Pipe> makePipe() override;
};

// Standard output is descriptor 1, written past stdio's buffer; exit is the C library's.
class PosixCurrentProcess final : public CurrentProcess {
 public:
  void writeStandardOutput(std::string_view text) override;
  [[noreturn]] void exit(int status) override;
};

// The bundle that holds the running executable (mainBundlePath), with the identifier the
// application gives itself. An empty path when the executable's path cannot be read.
class ExecutableBundle final : public Bundle {
 public:
  explicit ExecutableBundle(std::optional<std::string> identifier) : identifier_(std::move(identifier)) {}
  std::optional<std::string> bundleIdentifier() override { return identifier_; }
  std::string bundlePath() override;

 private:
  std::optional<std::string> identifier_;
};

// The application bundle that holds the running executable: for an executable at
// B/Contents/MacOS/<name> that is B; for one outside such a layout, its own folder. Absent only
// when the executable's path cannot be read.
std::optional<std::string> mainBundlePath();

}  // namespace lumaret::platform::posix

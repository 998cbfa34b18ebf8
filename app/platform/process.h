#pragma once
// Processes: child processes (NSTask, Foundation's Process) with pipes (NSPipe), and the running
// process's own standard output and end (the C library's exit).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation.h"
#include "platform.h"

namespace lumaret::platform {

// NSPipe. This object keeps the reading end. The writing end goes to the child whose standard
// output the pipe becomes; launching closes this process's copy once it has been tried, so a
// reader sees the end of the data when the child and whatever it started have closed theirs.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // fileHandleForReading.readDataToEndOfFile: blocks until every writer has closed the pipe.
  virtual Data readDataToEndOfFile() = 0;
};

// NSTask: one child process. Set it up, then launch it once. The child inherits standard error,
// the environment and the working directory. Releasing this object neither waits for the child
// nor ends it.
class Process {
 public:
  virtual ~Process() = default;
  virtual void setExecutableURL(const Path& url) = 0;
  // The arguments after the executable (argv[1...]).
  virtual void setArguments(std::vector<std::string> arguments) = 0;
  // A pipe made by the same family; without one, standard output is inherited.
  virtual void setStandardOutput(std::shared_ptr<Pipe> pipe) = 0;
  // launchAndReturnError:. A missing or non-executable file is an error here, not a child that
  // fails later.
  virtual Status launch() = 0;
  // Blocks until the launched process has ended; returns at once when it never launched.
  virtual void waitUntilExit() = 0;
  // 0 before a successful launch.
  virtual int processIdentifier() const = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  virtual std::unique_ptr<Process> makeProcess() = 0;
  // A pipe that cannot be made still exists: it reads nothing, and launching with it fails
  // with the reason.
  virtual std::shared_ptr<Pipe> makePipe() = 0;
};

inline Processes& processes() { return detail::family(&Platform::processes, "Processes"); }

// The running process itself.
class CurrentProcess {
 public:
  virtual ~CurrentProcess() = default;
  // Writes `text` to standard output at once (nothing stays buffered in the process).
  virtual void writeStandardOutput(std::string_view text) = 0;
  // exit(3): ends the process with `status`.
  [[noreturn]] virtual void exit(int status) = 0;
};

inline CurrentProcess& currentProcess() {
  return detail::family(&Platform::currentProcess, "CurrentProcess");
}

}  // namespace lumaret::platform

// Programs that a test starts: each is ended (SIGKILL to it, or to its process group) and
// reaped by its pid when its Process goes, so no test leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::testing {

struct SpawnOptions {
  // Standard output and standard error go to this file (standard input from /dev/null); empty:
  // they stay the test's.
  std::filesystem::path output;
  // Appends to `output` (and `errors`) instead of starting them empty.
  bool append = false;
  // Standard error to a file of its own instead (only with `output`).
  std::filesystem::path errors;
  // Standard error stays the test's (only with `output`), so that it shows in a failure's output.
  bool errorsToTest = false;
  // The working folder; empty: the test's.
  std::filesystem::path folder;
  // A process group of its own, so that ending it reaches the helpers it starts.
  bool ownGroup = false;
  // "NAME=value" set in its environment on top of the test's.
  std::vector<std::string> environment;
  // A descriptor of the test handed to the program as descriptor `asFd` (-1: none).
  int passFd = -1;
  int asFd = -1;
};

class Process {
 public:
  Process() = default;
  // Starts argv[0] (looked up on PATH when it has no slash); started() tells whether it ran.
  explicit Process(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~Process() { kill(); }
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once it has ended by itself (128 + signal for a signal), nullopt while it runs.
  std::optional<int> poll();
  // Waits up to `limit` for its end; the exit status, or nullopt if it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends `signal` and waits up to `grace` for the end, then kills it; the exit status.
  std::optional<int> stop(int signal, std::chrono::milliseconds grace);
  // Kills it (its group with ownGroup) at once and reaps it.
  void kill();
  // Gives the pid up: the caller ends and reaps it.
  pid_t release();

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<int> status_;
};

// Runs a program to its end; its exit status (128 + signal), or -1 when it could not start.
int runProgram(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs a program to its end and returns what it wrote to standard output.
std::string readProgramOutput(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace lumaret::testing

#pragma once
// The running process on the simulated desktop: standard output kept in memory, and an exit that
// tests can see before the process really ends.
#include <functional>
#include <mutex>
#include <string>

#include "../process.h"

namespace lumaret::platform::sim {

class SimCurrentProcess final : public CurrentProcess {
 public:
  // Everything written so far, in order.
  std::string standardOutput() const;
  // Runs with the status when the application exits, just before the process ends with it.
  void onExit(std::function<void(int)> hook);

  void writeStandardOutput(std::string_view text) override;
  // Runs the hook, then ends the process for real: the application's code after an exit must
  // never run. Tests that reach it run the application in a child process.
  [[noreturn]] void exit(int status) override;

 private:
  mutable std::mutex mutex_;
  std::string output_;
  std::function<void(int)> exitHook_;
};

}  // namespace lumaret::platform::sim

#include "sim_process.h"

#include <cstdio>
#include <cstdlib>

namespace lumaret::platform::sim {

std::string SimCurrentProcess::standardOutput() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void SimCurrentProcess::onExit(std::function<void(int)> hook) {
  std::lock_guard lock(mutex_);
  exitHook_ = std::move(hook);
}

void SimCurrentProcess::writeStandardOutput(std::string_view text) {
  std::lock_guard lock(mutex_);
  output_.append(text);
}

void SimCurrentProcess::exit(int status) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = exitHook_;
  }
  if (hook) hook(status);
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace lumaret::platform::sim

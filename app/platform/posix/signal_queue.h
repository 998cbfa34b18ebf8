#pragma once
// The signal queue on a POSIX system: a handler that only writes the signal number to a
// pipe, and one thread that reads the pipe and runs the sources' handlers in order.
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/application.h"

namespace lumaret::platform {

class PosixSignalQueue final : public SignalQueue {
 public:
  PosixSignalQueue();
  ~PosixSignalQueue() override;
  void addSignalSource(int signal, std::function<void(int)> handler) override;
  // The source's own action already replaced the default one; setting SIG_IGN here would
  // discard the signal before the source sees it.
  void ignoreDefaultAction(int) override {}

 private:
  void run();
  std::mutex mutex_;
  std::map<int, std::function<void(int)>> handlers_;
  std::thread thread_;
};

}  // namespace lumaret::platform

#pragma once
// NSApplication's run loop and termination, and the signal queue's signal sources.
#include <functional>

#include "platform.h"

namespace lumaret::platform {

class Application {
 public:
  virtual ~Application() = default;
  // Runs the main thread's queue until the application terminates. Main thread only.
  virtual void run() = 0;
  // terminate: the application ends (the process exits with status 0). Main thread only.
  virtual void terminate() = 0;
};
inline Application& sharedApplication() { return detail::family(&Platform::application, "Application"); }

// A serial queue of its own on which signal sources deliver their events.
class SignalQueue {
 public:
  virtual ~SignalQueue() = default;
  // Creates and resumes a source: from now on `handler` runs on the queue, one event at
  // a time, each time the process receives `signal`.
  virtual void addSignalSource(int signal, std::function<void(int)> handler) = 0;
  // signal(signal, SIG_IGN) after the source is in place: the default action (ending the
  // process) no longer applies, while the source still sees the signal.
  virtual void ignoreDefaultAction(int signal) = 0;
};
inline SignalQueue& signalQueue() { return detail::family(&Platform::signalQueue, "SignalQueue"); }

}  // namespace lumaret::platform

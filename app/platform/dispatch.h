#pragma once
// libdispatch: the main queue with delayed runs (the permission watcher checks once a
// second on it). Signal sources and serial queues join this header with the shell.
#include <chrono>
#include <functional>

#include "platform.h"

namespace lumaret::platform {

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  // Runs `work` on the queue's thread later, in submission order.
  virtual void async(std::function<void()> work) = 0;
  // Runs `work` on the queue's thread once `delay` of the platform clock has passed.
  virtual void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
};

// The main thread's queue (DispatchQueue.main).
struct MainQueue : DispatchQueue {};
inline DispatchQueue& mainQueue() { return detail::family(&Platform::mainQueue, "MainQueue"); }

}  // namespace lumaret::platform

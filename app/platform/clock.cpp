#include "clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace lumaret::platform {

namespace detail {
void missingFamily(const char* name) {
  std::fprintf(stderr, "lumaret: no platform backend installed for %s\n", name);
  std::abort();
}
}  // namespace detail

void Cancellation::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

bool Cancellation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

Date SystemClock::now() { return std::chrono::system_clock::now(); }

bool SystemClock::sleepUntil(Date deadline, Cancellation& cancellation) {
  // Measured on the steady clock from here on, so that a change of the wall clock
  // neither shortens nor stretches the wait.
  auto steadyDeadline = std::chrono::steady_clock::now() + (deadline - now());
  std::unique_lock lock(cancellation.mutex_);
  cancellation.wake_.wait_until(lock, steadyDeadline, [&] { return cancellation.cancelled_; });
  return !cancellation.cancelled_;
}

ManualClock::ManualClock(Date start) : now_(start.time_since_epoch().count()) {}

Date ManualClock::now() { return Date(Date::duration(now_.load())); }

bool ManualClock::sleepUntil(Date deadline, Cancellation& cancellation) {
  {
    std::lock_guard lock(mutex_);
    sleeping_.push_back(&cancellation);
  }
  bool completed;
  {
    std::unique_lock lock(cancellation.mutex_);
    // advance() stores now_ before it takes the sleeper's mutex to notify, so no
    // wake-up can fall between this check and the wait.
    cancellation.wake_.wait(lock, [&] { return cancellation.cancelled_ || now() >= deadline; });
    completed = !cancellation.cancelled_;
  }
  {
    std::lock_guard lock(mutex_);
    sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), &cancellation));
  }
  return completed;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<Date::duration>(by).count();
  }
  wakeAll();
}

void ManualClock::setNow(Date date) {
  {
    std::lock_guard lock(mutex_);
    now_ = date.time_since_epoch().count();
  }
  wakeAll();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sleeping_.size());
}

void ManualClock::wakeAll() {
  std::lock_guard lock(mutex_);
  for (Cancellation* sleeper : sleeping_) {
    // Taking the sleeper's mutex orders this notification after its predicate check.
    std::lock_guard sleeperLock(sleeper->mutex_);
    sleeper->wake_.notify_all();
  }
}

}  // namespace lumaret::platform

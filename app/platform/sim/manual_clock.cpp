#include "platform/sim/manual_clock.h"

#include <algorithm>

namespace lumaret::platform {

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

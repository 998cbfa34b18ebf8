#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace lumaret::platform {

// A clock that moves only when `advance` or `setNow` is called (tests, the simulated
// desktop). Sleepers wake when the time they wait for is reached. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date{});

  Date now() override;
  bool sleepUntil(Date deadline, Cancellation& cancellation) override;

  void advance(std::chrono::nanoseconds by);
  // Moving backwards wakes nobody; moving forwards wakes those whose time has come.
  void setNow(Date date);
  // Number of threads blocked in sleepUntil right now.
  int sleepers() const;

 private:
  void wakeAll();

  mutable std::mutex mutex_;  // guards sleeping_; taken before a sleeper's mutex
  // Atomic so that a sleeper can test it under its own mutex without taking mutex_.
  std::atomic<Date::rep> now_;
  std::vector<Cancellation*> sleeping_;
};

}  // namespace lumaret::platform

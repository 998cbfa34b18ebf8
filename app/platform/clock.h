#pragma once
// The platform clock: the current date (NSDate) and the one primitive that waits for
// it. Everything that reads the time or waits goes through the installed clock, so a
// simulated clock that tests move by hand makes 5-second pauses cost no real time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <atomic>

#include "platform.h"

namespace lumaret::platform {

// A point in time, like NSDate. Formatting to texts is done by DateFormatter.
using Date = std::chrono::system_clock::time_point;

// A cancellation flag that a sleeping thread can be woken by. One per task; shared by
// the task and its handle. Thread-safe.
class Cancellation {
 public:
  void cancel();
  bool isCancelled() const;

 private:
  friend class SystemClock;
  friend class ManualClock;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() = 0;
  // Blocks the calling thread until this clock reaches `deadline`. Returns false, at
  // once, when `cancellation` is or becomes cancelled before then.
  virtual bool sleepUntil(Date deadline, Cancellation& cancellation) = 0;
};

inline Clock& clock() { return installed<Clock>(); }
inline Date now() { return clock().now(); }

// The real time of the machine.
class SystemClock final : public Clock {
 public:
  Date now() override;
  bool sleepUntil(Date deadline, Cancellation& cancellation) override;
};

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

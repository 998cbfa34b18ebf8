#pragma once
// The platform clock: the current date (NSDate) and the one primitive that waits for
// it. Everything that reads the time or waits goes through the installed clock, so a
// simulated clock that tests move by hand makes 5-second pauses cost no real time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

inline Clock& clock() { return detail::family(&Platform::clock, "Clock"); }
inline Date now() { return clock().now(); }

}  // namespace lumaret::platform

#include "platform/posix/system_clock.h"

namespace lumaret::platform {

Date SystemClock::now() { return std::chrono::system_clock::now(); }

bool SystemClock::sleepUntil(Date deadline, Cancellation& cancellation) {
  // Measured on the steady clock from here on, so that a change of the wall clock
  // neither shortens nor stretches the wait.
  auto steadyDeadline = std::chrono::steady_clock::now() + (deadline - now());
  std::unique_lock lock(cancellation.mutex_);
  cancellation.wake_.wait_until(lock, steadyDeadline, [&] { return cancellation.cancelled_; });
  return !cancellation.cancelled_;
}

}  // namespace lumaret::platform

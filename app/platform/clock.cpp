#include "clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace lumaret::platform {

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

}  // namespace lumaret::platform

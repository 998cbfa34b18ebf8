#pragma once
#include "platform/clock.h"

namespace lumaret::platform {

// The real time of the machine.
class SystemClock final : public Clock {
 public:
  Date now() override;
  bool sleepUntil(Date deadline, Cancellation& cancellation) override;
};

}  // namespace lumaret::platform

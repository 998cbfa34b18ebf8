#pragma once
// Alerts on the simulated desktop, answered from a script.
#include <deque>
#include <mutex>
#include <vector>

#include "../app_kit.h"

namespace lumaret::platform::sim {

// Each alert takes the next queued response; with none queued it is closed without a button
// (NSModalResponseAbort). Every alert shown is kept, in order. Thread-safe.
class SimAlertPanel final : public AlertPanel {
 public:
  void queueResponse(ModalResponse response);
  std::vector<Alert> shown() const;

  ModalResponse runModal(const Alert& alert) override;

 private:
  mutable std::mutex mutex_;
  std::deque<ModalResponse> responses_;
  std::vector<Alert> shown_;
};

}  // namespace lumaret::platform::sim

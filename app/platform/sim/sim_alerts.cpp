#include "sim_alerts.h"

namespace lumaret::platform::sim {

void SimAlertPanel::queueResponse(ModalResponse response) {
  std::lock_guard lock(mutex_);
  responses_.push_back(response);
}

std::vector<Alert> SimAlertPanel::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

ModalResponse SimAlertPanel::runModal(const Alert& alert) {
  std::lock_guard lock(mutex_);
  shown_.push_back(alert);
  if (responses_.empty()) return NSModalResponseAbort;
  ModalResponse response = responses_.front();
  responses_.pop_front();
  return response;
}

}  // namespace lumaret::platform::sim

#include "platform/posix/posix_services.h"

namespace lumaret::platform::posix {

PosixServices::PosixServices(Options options)
    : log_(options.verbose), bundle_(std::move(options.bundleIdentifier)) {}

PosixServices::~PosixServices() {
  // Tasks may still reach the services while they wind down.
  tasks_.cancelAll();
}

void PosixServices::addTo(Platform& platform) {
  platform.clock = &clock_;
  platform.tasks = &tasks_;
  platform.log = &log_;
  platform.signalQueue = &signals_;
  platform.files = &files_;
  platform.userLocale = &locale_;
  platform.bundle = &bundle_;
  platform.userDefaults = &defaults_;
  platform.processes = &processes_;
  platform.currentProcess = &currentProcess_;
}

}  // namespace lumaret::platform::posix

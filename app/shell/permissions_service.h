#pragma once
// The two permissions capturing needs: the accessibility alert at launch, and the watcher
// that checks once a second until both are granted, then starts the server and capturing.
#include <atomic>
#include <memory>

namespace lumaret {

// True until the screen-recording alert has been answered once in this run.
extern std::atomic<bool> gShowScreenRecordingAlert;

struct PermissionsService {
  PermissionsService();
  const bool isScreenCaptureGranted;
  const bool isAccessibilityGranted;
  bool displayedScreenCaptureAlert = false;
  bool displayedAccessibilityAlert = false;
};

// Runs checkPermissions on the main queue 1.0 s from now, keeping the service alive.
void schedulePermissionCheck(std::shared_ptr<PermissionsService> service);
// One check of the watcher. Main thread.
void checkPermissions(std::shared_ptr<PermissionsService> service);
void showScreenRecordingAlert();
void showAccessibilityAlert();

}  // namespace lumaret

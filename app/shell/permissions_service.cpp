#include "shell/permissions_service.h"

#include <chrono>

#include "capture/capture_cycle.h"
#include "platform/app_kit.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/permissions.h"
#include "supervisor/supervisor.h"

namespace lumaret {

std::atomic<bool> gShowScreenRecordingAlert{true};

namespace {
constexpr std::chrono::nanoseconds kCheckInterval{1'000'000'000};

platform::Alert permissionAlert(std::string messageText, std::string informativeText) {
  platform::Alert alert;
  alert.messageText = std::move(messageText);
  alert.informativeText = std::move(informativeText);
  alert.addButtonWithTitle("Open System Preferences");
  alert.addButtonWithTitle("Cancel");
  return alert;
}
}  // namespace

PermissionsService::PermissionsService()
    : isScreenCaptureGranted(platform::permissions().CGPreflightScreenCaptureAccess()),
      isAccessibilityGranted(platform::permissions().AXIsProcessTrusted()) {}

void schedulePermissionCheck(std::shared_ptr<PermissionsService> service) {
  platform::mainQueue().asyncAfter(
      kCheckInterval, [service = std::move(service)]() mutable { checkPermissions(std::move(service)); });
}

void checkPermissions(std::shared_ptr<PermissionsService> service) {
  auto& permissions = platform::permissions();
  if (permissions.AXIsProcessTrusted() && permissions.CGPreflightScreenCaptureAccess()) {
    platform::appLogger("Lumaret App").log("User just granted Screen Capturing Priviledge.");
    setCaptureAttention(CaptureAttention::permissions, false);
    startServer();
    startCapturing();
    return;  // the watcher ends here and releases the service
  }
  setCaptureAttention(CaptureAttention::permissions, true);
  if (permissions.AXIsProcessTrusted()) showScreenRecordingAlert();
  schedulePermissionCheck(std::move(service));
}

void showScreenRecordingAlert() {
  if (!gShowScreenRecordingAlert) return;
  if (auto instructions = platform::permissions().screenCaptureInstructions()) {
    // One alert that says what to do; the permission check goes on waiting meanwhile.
    platform::Alert alert;
    alert.messageText = instructions->messageText;
    alert.informativeText = instructions->informativeText;
    alert.addButtonWithTitle("OK");
    alert.runModal();
    gShowScreenRecordingAlert = false;
    return;
  }
  auto alert = permissionAlert("Screen Recording Permissions Required",
                               "To enable full functionality, please grant Screen Recording permissions:\n"
                               "1. Click \"Open System Preferences\".\n"
                               "2. In the Privacy tab, select \"Screen & System Audio Recording\".\n"
                               "3. Click the lock icon to make changes.\n"
                               "4. Add or enable your app in the list.\n"
                               "5. Hit 'Quit & Reopen the app\"");
  platform::ModalResponse response = alert.runModal();
  gShowScreenRecordingAlert = false;
  if (response != platform::NSAlertFirstButtonReturn) return;
  auto& permissions = platform::permissions();
  permissions.CGDisplayStreamCreateWithDispatchQueue(permissions.CGMainDisplayID(), 1, 1,
                                                     platform::kCVPixelFormatType_32BGRA);
}

void showAccessibilityAlert() {
  auto alert = permissionAlert("Accessibility Permissions Required",
                               "To enable full functionality, please grant Accessibility permissions:\n"
                               "1. Click \"Open System Preferences\".\n"
                               "2. In the Privacy tab, select \"Accessibility\".\n"
                               "3. Click the lock icon to make changes.\n"
                               "4. Add or enable your app in the list.");
  if (alert.runModal() == platform::NSAlertFirstButtonReturn)
    platform::permissions().AXIsProcessTrustedWithOptions(true);
}

}  // namespace lumaret

#pragma once
// The shell of a run without a desktop to show itself on (no X display, or the demo scene):
// the main queue runs on the machine's clock, and what the shell would show or open is
// written to standard error instead. Both permissions count as granted; the login item
// lives only as long as the run; another process of this very executable is another
// instance of the application.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/app_kit.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/permissions.h"
#include "platform/service_management.h"
#include "platform/status_bar.h"
#include "platform/workspace.h"

namespace lumaret::platform::posix {

class HeadlessShell final : MainQueue,
                            Application,
                            StatusBar,
                            AlertPanel,
                            Workspace,
                            ServiceManagement,
                            Permissions {
 public:
  // `otherApplications`, when given, adds running applications that the machine does not
  // list (those of a scene).
  explicit HeadlessShell(std::function<std::vector<RunningApplication>()> otherApplications = {});

  // Names this shell for the main queue and the shell's families.
  void addTo(Platform& platform);

 private:
  // MainQueue
  void async(std::function<void()> work) override;
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
  // Application
  void run() override;
  void terminate() override;
  // StatusBar
  std::shared_ptr<StatusItem> statusItemWithLength(double length) override;
  // AlertPanel
  ModalResponse runModal(const Alert& alert) override;
  // Workspace
  bool openURL(const std::string& url) override;
  void activateFileViewerSelectingURLs(const std::vector<Path>& urls) override;
  std::vector<RunningApplication> runningApplications() override;
  // ServiceManagement
  std::unique_ptr<SMAppService> mainAppService() override;
  // Permissions
  bool AXIsProcessTrusted() override { return true; }
  bool AXIsProcessTrustedWithOptions(bool) override { return true; }
  bool CGPreflightScreenCaptureAccess() override { return true; }
  CGDirectDisplayID CGMainDisplayID() override { return 1; }
  bool CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID, std::size_t, std::size_t,
                                              std::int32_t) override {
    return true;
  }

  struct Queued {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence;
    std::function<void()> work;
  };

  std::function<std::vector<RunningApplication>()> otherApplications_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Queued> queue_;
  std::uint64_t sequence_ = 0;
  bool terminated_ = false;
  SMAppServiceStatus loginItem_ = SMAppServiceStatus::notRegistered;
};

}  // namespace lumaret::platform::posix

#pragma once
// The shell's services on the simulated desktop: the status item and its menu, the
// workspace, the login item, the two permissions, alerts and the application's run loop.
// Tests script them and read back what the application did.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../app_kit.h"
#include "../application.h"
#include "../permissions.h"
#include "../service_management.h"
#include "../status_bar.h"
#include "../workspace.h"
#include "sim_alerts.h"
#include "sim_desktop.h"

namespace lumaret::platform::sim {

class SimShell {
 public:
  explicit SimShell(SimDesktop& desktop);
  ~SimShell();

  // Names this shell for the shell's families (status item, alerts, workspace, login
  // item, permissions, the application's run loop).
  void addTo(Platform& platform);

  // --- permissions (both granted unless told otherwise)
  void setAccessibilityTrusted(bool trusted);
  void setScreenCaptureGranted(bool granted);
  int accessibilityPromptCount() const;
  int displayStreamCount() const;

  // --- login item
  void setLoginItemStatus(SMAppServiceStatus status);
  void failLoginItemRegistration(std::optional<Error> error);
  int loginItemRegistrationCount() const;

  // --- workspace
  void addRunningApplication(RunningApplication application);
  std::vector<std::string> openedURLs() const;
  std::vector<Path> revealedItems() const;

  // --- status item and menu
  int statusItemCount() const;
  std::optional<std::string> statusItemImage() const;
  std::optional<int> statusItemImagePosition() const;
  void setStatusItemHasButton(bool hasButton);
  std::shared_ptr<Menu> statusMenu() const;
  // The control view's current layout (the first view item of the menu).
  std::optional<ViewLayout> controlView() const;
  // Presses the control view's button with this title, on the calling thread as the
  // main thread. False when there is no such button.
  bool pressButton(const std::string& title);
  // The titles of the menu's plain items, and a click on one of them (on the calling
  // thread as the main thread). False when there is no such item.
  std::vector<std::string> menuItemTitles() const;
  bool pressMenuItem(const std::string& title);

  SimAlertPanel& alerts();
  bool terminated() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lumaret::platform::sim

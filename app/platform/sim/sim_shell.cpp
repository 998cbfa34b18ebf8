#include "sim_shell.h"

#include <unistd.h>

#include <thread>

namespace lumaret::platform::sim {

struct SimShell::State : Permissions, ServiceManagement, Workspace, StatusBar, Application {
  SimDesktop& desktop;
  mutable std::mutex mutex;
  bool accessibilityTrusted = true;
  bool screenCaptureGranted = true;
  int accessibilityPrompts = 0;
  int displayStreams = 0;
  SMAppServiceStatus loginStatus = SMAppServiceStatus::notRegistered;
  std::optional<Error> loginFailure;
  int loginRegistrations = 0;
  std::vector<RunningApplication> running;
  std::vector<std::string> opened;
  std::vector<Path> revealed;
  int statusItems = 0;
  bool statusItemHasButton = true;
  std::optional<std::string> image;
  std::optional<int> imagePosition;
  std::shared_ptr<Menu> menu;
  bool terminated = false;
  SimAlertPanel alerts;

  explicit State(SimDesktop& d) : desktop(d) {}

  // Permissions
  bool AXIsProcessTrusted() override {
    std::lock_guard lock(mutex);
    return accessibilityTrusted;
  }
  bool AXIsProcessTrustedWithOptions(bool prompt) override {
    std::lock_guard lock(mutex);
    if (prompt) ++accessibilityPrompts;
    return accessibilityTrusted;
  }
  bool CGPreflightScreenCaptureAccess() override {
    std::lock_guard lock(mutex);
    return screenCaptureGranted;
  }
  CGDirectDisplayID CGMainDisplayID() override { return 1; }
  bool CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID, std::size_t, std::size_t,
                                              std::int32_t) override {
    std::lock_guard lock(mutex);
    ++displayStreams;
    return true;
  }

  // ServiceManagement
  class Service final : public SMAppService {
   public:
    explicit Service(State& s) : s_(s) {}
    SMAppServiceStatus status() override {
      std::lock_guard lock(s_.mutex);
      return s_.loginStatus;
    }
    Status registerAndReturnError() override {
      std::lock_guard lock(s_.mutex);
      ++s_.loginRegistrations;
      if (s_.loginFailure) return Unexpected(*s_.loginFailure);
      s_.loginStatus = SMAppServiceStatus::enabled;
      return Status();
    }

   private:
    State& s_;
  };
  std::unique_ptr<SMAppService> mainAppService() override { return std::make_unique<Service>(*this); }

  // Workspace
  bool openURL(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return true;
  }
  void activateFileViewerSelectingURLs(const std::vector<Path>& urls) override {
    std::lock_guard lock(mutex);
    for (const auto& url : urls) revealed.push_back(url);
  }
  std::vector<RunningApplication> runningApplications() override {
    std::vector<RunningApplication> list;
    std::optional<std::string> ownIdentifier = mainBundle().bundleIdentifier();
    list.push_back({ownIdentifier, ::getpid()});
    for (const auto& application : desktop.applications())
      list.push_back({application.bundleIdentifier.empty()
                          ? std::nullopt
                          : std::optional<std::string>(application.bundleIdentifier),
                      application.pid});
    std::lock_guard lock(mutex);
    list.insert(list.end(), running.begin(), running.end());
    return list;
  }

  // StatusBar
  class Item final : public StatusItem {
   public:
    explicit Item(State& s) : s_(s) {}
    bool hasButton() override {
      std::lock_guard lock(s_.mutex);
      return s_.statusItemHasButton;
    }
    void setButtonImage(const std::string& name) override {
      std::lock_guard lock(s_.mutex);
      s_.image = name;
    }
    void setButtonImagePosition(int position) override {
      std::lock_guard lock(s_.mutex);
      s_.imagePosition = position;
    }
    void setMenu(std::shared_ptr<Menu> menu) override {
      std::lock_guard lock(s_.mutex);
      s_.menu = menu;
    }

   private:
    State& s_;
  };
  std::shared_ptr<StatusItem> statusItemWithLength(double) override {
    std::lock_guard lock(mutex);
    ++statusItems;
    return std::make_shared<Item>(*this);
  }

  // Application
  void run() override {
    for (;;) {
      desktop.runMainQueue();
      {
        std::lock_guard lock(mutex);
        if (terminated) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void terminate() override {
    std::lock_guard lock(mutex);
    terminated = true;
  }
};

SimShell::SimShell(SimDesktop& desktop) : state_(std::make_unique<State>(desktop)) {}

SimShell::~SimShell() = default;

void SimShell::addTo(Platform& platform) {
  State& s = *state_;
  platform.permissions = &s;
  platform.serviceManagement = &s;
  platform.workspace = &s;
  platform.statusBar = &s;
  platform.application = &s;
  platform.alerts = &s.alerts;
}

void SimShell::setAccessibilityTrusted(bool trusted) {
  std::lock_guard lock(state_->mutex);
  state_->accessibilityTrusted = trusted;
}
void SimShell::setScreenCaptureGranted(bool granted) {
  std::lock_guard lock(state_->mutex);
  state_->screenCaptureGranted = granted;
}
int SimShell::accessibilityPromptCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->accessibilityPrompts;
}
int SimShell::displayStreamCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->displayStreams;
}
void SimShell::setLoginItemStatus(SMAppServiceStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->loginStatus = status;
}
void SimShell::failLoginItemRegistration(std::optional<Error> error) {
  std::lock_guard lock(state_->mutex);
  state_->loginFailure = std::move(error);
}
int SimShell::loginItemRegistrationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->loginRegistrations;
}
void SimShell::addRunningApplication(RunningApplication application) {
  std::lock_guard lock(state_->mutex);
  state_->running.push_back(std::move(application));
}
std::vector<std::string> SimShell::openedURLs() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}
std::vector<Path> SimShell::revealedItems() const {
  std::lock_guard lock(state_->mutex);
  return state_->revealed;
}
int SimShell::statusItemCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->statusItems;
}
std::optional<std::string> SimShell::statusItemImage() const {
  std::lock_guard lock(state_->mutex);
  return state_->image;
}
std::optional<int> SimShell::statusItemImagePosition() const {
  std::lock_guard lock(state_->mutex);
  return state_->imagePosition;
}
void SimShell::setStatusItemHasButton(bool hasButton) {
  std::lock_guard lock(state_->mutex);
  state_->statusItemHasButton = hasButton;
}
std::shared_ptr<Menu> SimShell::statusMenu() const {
  std::lock_guard lock(state_->mutex);
  return state_->menu;
}
std::optional<ViewLayout> SimShell::controlView() const {
  auto menu = statusMenu();
  if (!menu) return std::nullopt;
  for (const auto& item : menu->items())
    if (item.view) return item.view->body();
  return std::nullopt;
}
bool SimShell::pressButton(const std::string& title) {
  auto layout = controlView();
  if (!layout) return false;
  for (const auto& button : layout->buttons) {
    if (button.title == title) {
      button.press();
      return true;
    }
  }
  return false;
}
std::vector<std::string> SimShell::menuItemTitles() const {
  std::vector<std::string> titles;
  if (auto menu = statusMenu())
    for (const auto& item : menu->items())
      if (!item.view && !item.title.empty()) titles.push_back(item.title);
  return titles;
}
bool SimShell::pressMenuItem(const std::string& title) {
  auto menu = statusMenu();
  if (!menu) return false;
  for (const auto& item : menu->items()) {
    if (item.view || item.title != title) continue;
    if (item.action) item.action();
    return true;
  }
  return false;
}
SimAlertPanel& SimShell::alerts() { return state_->alerts; }
bool SimShell::terminated() const {
  std::lock_guard lock(state_->mutex);
  return state_->terminated;
}

}  // namespace lumaret::platform::sim

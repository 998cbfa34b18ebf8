#include "shell/application_menu.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "capture/app_data.h"
#include "capture/capture_cycle.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "platform/workspace.h"
#include "supervisor/supervisor.h"

namespace lumaret {

namespace {
platform::Logger contentLog() { return platform::appLogger("Content View"); }

std::string title(ActionType action, bool isCapturing) {
  if (action == ActionType::toggle) return isCapturing ? "Pause" : "Capture";
  return std::string(rawValue(action));
}

// "14:30", local time.
std::string clockTime(std::int64_t epochSeconds) {
  const std::time_t when = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}
}  // namespace

std::string_view rawValue(ActionType action) {
  switch (action) {
    case ActionType::toggle:
      return "Toggle";
    case ActionType::search:
      return "Search";
    case ActionType::inspect:
      return "Inspect Data";
    case ActionType::learnMore:
      return "Learn More";
    case ActionType::quit:
      return "Quit Lumaret";
  }
  return "";
}

std::optional<ActionType> actionTypeFromRawValue(std::string_view raw) {
  for (ActionType action : kAllActionTypes)
    if (rawValue(action) == raw) return action;
  return std::nullopt;
}

std::string learnMoreAddress() {
  const char* configured = std::getenv("LUMARET_LEARN_MORE_URL");
  if (configured && *configured) return configured;
  return "file://" + platform::mainBundle().bundlePath() + "/Contents/Resources/README.md";
}

ActionType ContentView::actionType() const {
  auto stored = platform::standardUserDefaults().stringForKey(std::string(kActionTypeDefaultsKey));
  if (!stored) return ActionType::toggle;
  return actionTypeFromRawValue(*stored).value_or(ActionType::toggle);
}

void ContentView::setActionType(ActionType action) {
  platform::standardUserDefaults().setString(std::string(rawValue(action)),
                                             std::string(kActionTypeDefaultsKey));
}

void ContentView::setIsCapturing(bool capturing) {
  isCapturing_ = capturing;
  if (capturing) pausedUntil_ = 0;
  changed();
}

std::string ContentView::statusText() const {
  if (!isCapturing_) {
    const std::int64_t until = pausedUntil_;
    return until > 0 ? "Paused until " + clockTime(until) : "Paused";
  }
  const unsigned attention = captureAttention();
  if (attention & static_cast<unsigned>(CaptureAttention::permissions))
    return "Not capturing: waiting for the accessibility and screen-recording permissions";
  if (attention & static_cast<unsigned>(CaptureAttention::disk))
    return "Not capturing: the disk is almost full";
  return "Capturing";
}

std::string ContentView::statusImageName() const {
  if (!isCapturing_) return pausedUntil_ > 0 ? "logo-paused-until" : "logo-paused";
  return captureAttention() != 0 ? "logo-attention" : "logo";
}

platform::ViewLayout ContentView::body() {
  platform::ViewLayout layout;
  layout.logoImageName = "logo";
  layout.logoWidth = layout.logoHeight = 60;
  layout.frameWidth = layout.frameHeight = 225;
  layout.status = statusText();
  layout.statusImageName = statusImageName();
  std::weak_ptr<ContentView> self = weak_from_this();
  for (ActionType action : kAllActionTypes) {
    layout.buttons.push_back({title(action, isCapturing_), [self, action] {
                                if (auto view = self.lock()) view->press(action);
                              }});
  }
  return layout;
}

void ContentView::press(ActionType action) {
  setActionType(action);
  auto self = shared_from_this();
  platform::taskRuntime().detach(platform::TaskPriority::inherited,
                                 [self, action] { self->performAction(action); });
}

void ContentView::performAction(ActionType action) {
  switch (action) {
    case ActionType::toggle:
      ++pauseRequests_;
      if (gIsCapturing) {
        setIsCapturing(false);
        pauseCapturing();
        contentLog().log("Pause action");
      } else {
        setIsCapturing(true);
        contentLog().log("Start action");
        startCapturing();
      }
      break;
    case ActionType::search:
      platform::sharedWorkspace().openURL(std::string(kSearchPageAddress));
      break;
    case ActionType::inspect: {
      contentLog().log("Inspect action");
      // Without a folder there is nothing to show; getAppDataFolder has logged why.
      if (auto folder = getAppDataFolder())
        platform::sharedWorkspace().activateFileViewerSelectingURLs({*folder});
      break;
    }
    case ActionType::learnMore:
      platform::sharedWorkspace().openURL(learnMoreAddress());
      break;
    case ActionType::quit:
      contentLog().log("Quit action");
      quitApplication(*this);
      break;
  }
}

void ContentView::pauseForAnHour() {
  const std::uint64_t request = ++pauseRequests_;
  pausedUntil_ = std::chrono::duration_cast<std::chrono::seconds>(
                     (std::chrono::system_clock::now() + kPauseForAnHour).time_since_epoch())
                     .count();
  setIsCapturing(false);
  pauseCapturing();
  contentLog().log("Pause for an hour action");
  std::weak_ptr<ContentView> self = weak_from_this();
  platform::mainQueue().asyncAfter(kPauseForAnHour, [self, request] {
    auto view = self.lock();
    if (!view || view->pauseRequests_ != request || gIsCapturing) return;
    view->setIsCapturing(true);
    contentLog().log("Pause over, capture resumed");
    startCapturing();
  });
}

void quitApplication(const ContentView&) {
  pauseCapturing();
  stopServer();
  platform::mainQueue().async([] { platform::sharedApplication().terminate(); });
}

std::shared_ptr<platform::Menu> ApplicationMenu::createMenu() {
  contentView = std::make_shared<ContentView>();
  std::weak_ptr<ContentView> watched = contentView;
  onCaptureAttentionChange([watched] {
    if (auto view = watched.lock()) view->refresh();
  });
  menu->addViewItem(contentView);
  menu->addSeparator();
  menu->addItem(std::string(kPrivacyMenuTitle),
                [] { platform::sharedWorkspace().openURL(std::string(kPrivacyPageAddress)); });
  std::weak_ptr<ContentView> view = contentView;
  menu->addItem(std::string(kPauseForAnHourMenuTitle), [view] {
    if (auto v = view.lock()) v->pauseForAnHour();
  });
  return menu;
}

}  // namespace lumaret

#pragma once
// The status menu: one control view with the logo and five buttons (capture toggle,
// Search, Inspect Data, Learn More, Quit Lumaret), each running its action in a task.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status_bar.h"

namespace lumaret {

enum class ActionType { toggle, search, inspect, learnMore, quit };

inline constexpr std::array<ActionType, 5> kAllActionTypes = {
    ActionType::toggle, ActionType::search, ActionType::inspect, ActionType::learnMore, ActionType::quit};
std::string_view rawValue(ActionType action);
// Exactly the five raw values, case-sensitive; anything else gives nothing.
std::optional<ActionType> actionTypeFromRawValue(std::string_view raw);

inline constexpr std::string_view kActionTypeDefaultsKey = "ActionType";
inline constexpr std::string_view kSearchPageAddress = "http://127.0.0.1:5000/";
// The search page's Privacy view: exclusions, deletion, retention and the disk meter.
inline constexpr std::string_view kPrivacyPageAddress = "http://127.0.0.1:5000/privacy";
inline constexpr std::string_view kPrivacyMenuTitle = "Privacy…";
inline constexpr std::string_view kPauseForAnHourMenuTitle = "Pause for an hour";
inline constexpr std::chrono::hours kPauseForAnHour{1};
// The product's page: the README shipped in the bundle's resources, unless the setting
// LUMARET_LEARN_MORE_URL names another address.
std::string learnMoreAddress();

// The control view: rebuilt from its fields whenever they change.
class ContentView final : public platform::View, public std::enable_shared_from_this<ContentView> {
 public:
  ContentView() = default;

  platform::ViewLayout body() override;

  // `actionType`, persisted under "ActionType" as its raw value; `toggle` when unset.
  ActionType actionType() const;
  void setActionType(ActionType action);
  bool isCapturing() const { return isCapturing_; }
  void setIsCapturing(bool capturing);

  // A button press on the main thread: stores the action, then runs it in a new task.
  void press(ActionType action);
  // The action itself, off the main thread.
  void performAction(ActionType action);

  // Pauses capturing; an hour later capture starts again by itself, unless the toggle was
  // pressed (or another timed pause asked for) meanwhile. Main thread.
  void pauseForAnHour();

  // The state in words, as the status item's tooltip and the view say it: "Capturing",
  // "Paused", "Paused until 14:30", or what needs the user's attention.
  std::string statusText() const;
  // The status item's image for that state: "logo" while capturing, else "logo-paused",
  // "logo-paused-until" or "logo-attention".
  std::string statusImageName() const;
  // Shows the state again (it changed elsewhere: the permissions, the disk).
  void refresh() { changed(); }

 private:
  std::atomic<bool> isCapturing_{true};
  // When a timed pause ends (seconds since the epoch), 0 when none is under way.
  std::atomic<std::int64_t> pausedUntil_{0};
  // Every press of the toggle and every timed pause counts; a timed pause resumes only when
  // it is still the latest.
  std::atomic<std::uint64_t> pauseRequests_{0};
};

// Pauses capturing, stops the server, then asks the application to terminate on the main
// thread.
void quitApplication(const ContentView& sender);

class ApplicationMenu {
 public:
  ApplicationMenu() : menu(std::make_shared<platform::Menu>()) {}
  // Fills the menu with the control view, a separator, "Privacy…" and "Pause for an hour";
  // returns it.
  std::shared_ptr<platform::Menu> createMenu();

  const std::shared_ptr<platform::Menu> menu;
  std::shared_ptr<ContentView> contentView;
};

}  // namespace lumaret

#pragma once
// AppKit: modal alerts (NSAlert).
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace lumaret::platform {

// What runModal returns: the button pressed, counted from NSAlertFirstButtonReturn, or another
// response when the alert was closed without a button.
using ModalResponse = long;
inline constexpr ModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr ModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr ModalResponse NSModalResponseAbort = -1001;

struct Alert;

// Shows alerts to the user.
class AlertPanel {
 public:
  virtual ~AlertPanel() = default;
  virtual ModalResponse runModal(const Alert& alert) = 0;
};

inline AlertPanel& alertPanel() { return detail::family(&Platform::alerts, "AlertPanel"); }

// NSAlert, as the application fills it in.
struct Alert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // addButtonWithTitle:, first to last
  // icon = NSImage(named:): an image of the application's resources, by name.
  std::optional<std::string> iconImageName;

  void addButtonWithTitle(std::string title) { buttons.push_back(std::move(title)); }
  // Shows the alert and blocks until the user has answered. Main thread only.
  ModalResponse runModal() const;
};

inline ModalResponse Alert::runModal() const { return alertPanel().runModal(*this); }

}  // namespace lumaret::platform

#pragma once
// The shell's services on a real Linux desktop, with Qt Widgets: the tray icon whose menu
// holds the control view (or a small window when no tray is there), modal alerts, the main
// queue on Qt's event loop, the login item as an XDG autostart file, opening addresses
// and folders with the desktop's handlers, one instance per bundle identifier, and the
// two permissions as a Linux desktop has them.
#include <functional>
#include <memory>

#include "platform/platform.h"

namespace lumaret::qtshell {

class QtShell {
 public:
  struct Options {
    // Windows can be captured (an X11 display answers).
    bool x11Capture = true;
    // GNOME on Wayland: windows can be captured once Lumaret's Shell extension answers (asked
    // afresh at every permission check); the Qt shell runs as a Wayland client.
    std::function<bool()> gnomeExtensionReady;
  };
  // Creates the Qt application on the calling thread, which becomes the main thread.
  explicit QtShell(Options options);
  ~QtShell();
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  // Names this shell for the main queue and the shell's families.
  void addTo(platform::Platform& platform);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Accessibility as the desktop's accessibility bus reports it (org.a11y.Status IsEnabled
// on the session bus); false when there is no such bus.
bool accessibilityBusEnabled();
// Turns the accessibility bus on; false when it could not be reached.
bool enableAccessibilityBus();

}  // namespace lumaret::qtshell

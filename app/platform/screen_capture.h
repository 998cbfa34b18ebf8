#pragma once
// ScreenCaptureKit: which windows are shareable (on screen), and screenshots of one
// window. Descriptions are immutable values taken at enumeration time; a window may be
// gone by the time it is captured, and the capture then reports an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "cg_image.h"
#include "geometry.h"
#include "platform.h"

namespace lumaret::platform {

struct SCRunningApplication {
  std::string applicationName;
  std::string bundleIdentifier;
  pid_t processID = 0;
};

struct SCWindow {
  std::uint32_t windowID = 0;
  CGRect frame;
  std::optional<std::string> title;
  std::optional<SCRunningApplication> owningApplication;
  int windowLayer = 0;
  bool isOnScreen = true;
  // The browser marks the window private (an incognito or private-browsing window): it is
  // never captured. Set by the backend from what the desktop says about the window.
  bool isPrivate = false;
  // One of the browser's own popups (address-bar suggestions, a menu, a prompt) lies over the
  // window now: a capture would show it, not the page.
  bool popupShown = false;
};

struct SCShareableContent {
  std::vector<SCWindow> windows;  // in the platform's order
  std::vector<SCRunningApplication> applications;
};

// The window alone, whatever covers it (initWithDesktopIndependentWindow:).
struct SCContentFilter {
  SCWindow window;
  static SCContentFilter initWithDesktopIndependentWindow(const SCWindow& window) { return {window}; }
};

// Every setting at the platform's default: the capture has the window's own pixel size.
struct SCStreamConfiguration {};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // SCShareableContent getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:
  // Blocks until the answer is there. Called from background tasks.
  virtual Result<SCShareableContent> getShareableContent(bool excludingDesktopWindows,
                                                         bool onScreenWindowsOnly) = 0;
  // SCScreenshotManager captureImageWithFilter:configuration: one screenshot, or an
  // error; a success without an image is a null pointer.
  virtual Result<std::shared_ptr<const CGImage>> captureImage(const SCContentFilter& filter,
                                                              const SCStreamConfiguration& configuration) = 0;
};

inline ScreenCapture& screenCapture() { return detail::family(&Platform::screenCapture, "ScreenCapture"); }

}  // namespace lumaret::platform

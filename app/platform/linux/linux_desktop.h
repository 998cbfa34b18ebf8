// The real Linux desktop: the window list and window capture from X11, application names,
// private windows and page text from AT-SPI. The portable services come from posix/.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/linux/atspi_reader.h"
#include "platform/linux/x11_desktop.h"
#include "platform/pages.h"
#include "platform/screen_capture.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumaret::linuxdesk {

// A browser's window title as the macOS services give it: the page title alone. X11 titles
// carry the browser's name after the page title. The direction marks that wrap a right-to-left
// title go too; nothing else is removed.
std::string titleWithoutBrowserSuffix(const std::string& title, const std::string& applicationName);

// One AT-SPI frame of a browser: where it lies and its name.
struct AccessibleFrame {
  X11Rect extents;
  std::string name;
  AtspiRef object;  // absent in tests
};

// Whether the X11 window (`title` as X11 gives it, `frame` its client area) of the browser
// `applicationName` is private, from evidence about that window alone: its own title, or the
// private mark on its own AT-SPI frame among the browser's `frames`. Its own frame lies exactly
// at its place and, with the private mark and the browser's name left out, bears its title;
// another window that merely lies at the same place under another title says nothing about it.
// When none at its place bears its title (a title that changed between the two reads), any
// private frame at its place makes it private: in doubt, private.
bool isPrivateBrowserWindow(const std::string& title, const X11Rect& frame,
                            const std::string& applicationName, const std::vector<AccessibleFrame>& frames);

// The window's own AT-SPI frame among its browser's `frames`: the one at its place that bears its
// title, or, when none does, the only one at its place that is not private (Chromium renames its
// frame while a prompt is up: "News - Permission requested, press F6 to respond - Chromium").
// Null when that leaves none, or more than one.
const AccessibleFrame* ownFrame(const std::string& title, const X11Rect& frame,
                                const std::string& applicationName,
                                const std::vector<AccessibleFrame>& frames);

// Whether one of `popups` belongs to the window's process and overlaps its frame.
bool popupOver(const X11Window& window, const std::vector<X11Desktop::Popup>& popups);

// How long a prompt drawn inside a browser window holds the window's capture back. A prompt left
// standing is then part of what the window shows: Chromium's "Restore pages?" stays over every
// page until answered, and without a bound that window would never be archived again.
inline constexpr std::chrono::seconds kStandingPromptPatience{60};

// Since when each window has shown its prompt, pass after pass.
class StandingPrompts {
 public:
  // One pass: `shown` names the prompt over each window that has one. The windows whose capture
  // waits: those whose prompt (known by its name) has been on show for less than the patience.
  // Windows without a prompt in this pass are forgotten.
  std::set<uint32_t> waiting(const std::map<uint32_t, std::string>& shown,
                             std::chrono::steady_clock::time_point now);

 private:
  struct Since {
    std::string prompt;
    std::chrono::steady_clock::time_point since;
  };
  std::map<uint32_t, Since> since_;
};

// The desktop-dependent families over one X11 connection and the accessibility bus.
// Thread-safe: AT-SPI use is serialised inside.
class LinuxDesktop final : public platform::ScreenCapture,
                           public platform::WindowList,
                           public platform::BrowserWindows,
                           public platform::Pages,
                           public platform::WindowCapture {
 public:
  // Nothing, with the reason, when there is no X server to talk to.
  static std::unique_ptr<LinuxDesktop> open(std::string* error);

  platform::Result<platform::SCShareableContent> getShareableContent(bool excludingDesktopWindows,
                                                                     bool onScreenWindowsOnly) override;
  platform::Result<std::shared_ptr<const platform::CGImage>> captureImage(
      const platform::SCContentFilter& filter, const platform::SCStreamConfiguration& configuration) override;
  std::optional<std::vector<platform::CGWindowInfo>> copyWindowInfo(
      platform::CGWindowListOption option, platform::CGWindowID relativeToWindow) override;

  // The browser windows on screen, front to back: X11 lists no minimised window, nor any of
  // another workspace.
  Expected<std::vector<platform::BrowserWindow>, platform::Error> list() override;
  // From the client list alone: no AT-SPI request but the application's name.
  std::optional<platform::BrowserWindow> describe(platform::WindowId id) override;
  // The window's AT-SPI frame is the one of its process whose screen extents are its frame
  // exactly and whose document title is empty or the window's title; the pairing's lines are
  // logged by readWithoutText.
  platform::PageReading read(const platform::BrowserWindow& window) override;
  platform::PageReading readWithoutText(const platform::BrowserWindow& window) override;
  // XComposite's picture of the window now; X11 answers at once, so the deadline never bites.
  platform::WindowPicture capture(const platform::BrowserWindow& window,
                                  std::chrono::steady_clock::time_point deadline) override;

  // Names this desktop for the browser windows, pages and pictures, and for the screen and the
  // window list (which the capture no longer reads).
  void addTo(platform::Platform& platform);

  X11Desktop& x11() { return *x11_; }

 private:
  struct Listed {
    X11Window window;
    std::optional<AtspiApplication> application;
    bool isPrivate = false;
    bool popupShown = false;
  };
  explicit LinuxDesktop(std::unique_ptr<X11Desktop> x11) : x11_(std::move(x11)) {}
  // The on-screen windows with their AT-SPI applications, front to back; with `readPrivacy`,
  // whether each is a private browser window and whether a popup of its own process lies over it
  // (a window of its own, or one drawn inside the window).
  std::vector<Listed> listWindows(bool readPrivacy = false);
  platform::PageReading readPage(const platform::BrowserWindow& window, bool withText);

  std::unique_ptr<X11Desktop> x11_;
  StandingPrompts prompts_;  // under AtspiReader::mutex()
};

// Whether a desktop is there to archive: $DISPLAY names an X server that answers.
bool displayAvailable();

}  // namespace lumaret::linuxdesk

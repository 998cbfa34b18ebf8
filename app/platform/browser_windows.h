#pragma once
// The browser windows of the desktop session: which windows of which browsers exist, where they
// are, and what the desktop says about them. One family of the desktop seam, with pages.h (what a
// window shows) and window_capture.h (its pixels). Every desktop gives these in its own way (an
// X server's client list, a compositor's own list); the capture rules above the seam read only
// what is here.
//
// Contract for a backend:
// - `list()` asks the desktop afresh at every call and caches nothing about windows. It returns
//   the browser windows of the session, front to back (the stacking order: the first is the one
//   on top). Minimised windows and those of other workspaces are flagged as such where the
//   desktop lists them; a desktop that knows only what is on screen (X11's client list) leaves
//   them out. Windows of other applications are left out.
// - A window's `id` stays the same for as long as the window exists and is not given to another
//   window while this process runs (a desktop whose own ids are not numbers keeps a table).
// - `title` is the page's title as the window shows it, without the browser's name that a
//   desktop adds to it ("Page - Chromium" gives "Page"); direction marks inside it stay.
//   Nothing when the desktop gives the window no title at all (the capture passes it by).
// - `frame` is where the window's content lies on screen, in the desktop's own coordinates; a
//   desktop without global coordinates gives (0, 0, width, height). Its size is the size of a
//   capture of the window.
// - `popupShown`: a window of the same process that the desktop does not list (a menu, a
//   drop-down) overlaps the window now.
// - `isPrivate`: the browser shows the window as private (incognito, private browsing), by any
//   evidence the desktop gives; when in doubt the backend says private.
// - `described` is false for a window the desktop lists but could not describe now (its
//   entry vanished between two reads): only `id`, `pid`, `browser` and `application` hold then,
//   and it has no title.
// - `describe(id)` gives one window's title, frame and process as the desktop gives them now,
//   or nothing once the window is gone: for a caller that works on one window of a list a while
//   after the list was read. Its other fields need not be read (the caller has them from
//   `list()`). The default reads the whole list.
// - Callable from any thread, one call at a time; it may block on the desktop, never for long.
//   A failure gives an error for the log (its localizedDescription is what the log shows).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "platform.h"

namespace lumaret::platform {

// A window's number for the session: see the contract.
using WindowId = std::uint32_t;

// The browsers Lumaret reads. Chrome, Chromium and their kin share one accessibility shape and
// one archiver; Firefox (and the browsers archived like it) the other.
enum class BrowserFamily { chromium, firefox };

// A rectangle in the desktop's coordinates (see `frame` above).
struct WindowFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

struct BrowserWindow {
  WindowId id = 0;
  std::int32_t pid = 0;  // the browser's process that owns the window
  BrowserFamily browser = BrowserFamily::chromium;
  std::string application;  // the browser's own name ("Chromium", "Firefox"), for exclusions
  std::optional<std::string> title;
  WindowFrame frame;
  bool isPrivate = false;
  bool minimised = false;
  bool onCurrentWorkspace = true;
  // One of the browser's own popups (address-bar suggestions, a menu, a prompt) lies over the
  // window now: a capture would show it, not the page.
  bool popupShown = false;
  bool described = true;
};

class BrowserWindows {
 public:
  virtual ~BrowserWindows() = default;
  // The browser windows, front to back, or why the desktop gave none.
  virtual Expected<std::vector<BrowserWindow>, Error> list() = 0;
  virtual std::optional<BrowserWindow> describe(WindowId id);
};

inline BrowserWindows& browserWindows() {
  return detail::family(&Platform::browserWindows, "BrowserWindows");
}

// The family of a browser by its application name, compared whole after full Unicode
// lower-casing ("chromium" and "google chrome" are the Chromium family, "firefox" and "safari"
// are archived as Firefox); nothing for any other application. For backends that know a
// browser by its name.
std::optional<BrowserFamily> browserFamilyOf(std::string_view applicationName);

}  // namespace lumaret::platform

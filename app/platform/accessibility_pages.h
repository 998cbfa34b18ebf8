#pragma once
// The desktop seam (browser_windows.h, pages.h, window_capture.h) over a desktop that serves the
// screen, window-list and accessibility families instead: its browser windows from the screen's
// and the window list's entries, its pictures from the screen, and a window's page from an
// accessibility tree of elements and attributes. Below the seam: the capture never sees an
// element.
//
// A page is read from the tree as follows. The browser's process gives its windows ("AXWindows");
// the window's own is the first whose "AXFrame" equals the window's frame exactly and whose web
// area's title (normalised) is empty or the same title as the window's. Its first web area with
// a title and an address gives the page's address and title, the values of its static texts in
// document order its text, nothing below a password field included.
//
// Nothing here fails on a tree: a failed or ill-typed read counts as an absent attribute.
// Trees are walked with explicit stacks, so a page of any depth cannot overflow the native
// stack. Everything reads the installed families.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accessibility.h"
#include "browser_windows.h"
#include "geometry.h"
#include "pages.h"
#include "window_capture.h"

namespace lumaret::platform {

// The web area's title attribute of a browser family: "AXTitle" (Chromium), "AXDescription".
std::string_view webAreaTitleAttribute(BrowserFamily browser);

// Reads every attribute of `element` once and throws the values away (a browser may fill its
// tree only once a client asked for its attributes).
void touchAttributes(const AXUIElement& element);

// The first window, in list order, whose "AXFrame" equals `expectedFrame` exactly and whose
// web-area title (normalised) is empty or the same title as `expectedTitle`. When `webArea` is
// given, it receives the returned window's findWebArea pair. Each window looked at is logged in
// pageLogCategory(browser) when `logged`.
std::optional<AXUIElement> matchAXWindow(BrowserFamily browser, const std::vector<AXUIElement>& windows,
                                         std::string_view expectedTitle, const CGRect& expectedFrame,
                                         std::pair<std::string, std::string>* webArea = nullptr,
                                         bool logged = true);

// The first web area, depth-first in pre-order, with a title text and an address:
// (title, absolute address). Two empty texts when there is none.
std::pair<std::string, std::string> findWebArea(BrowserFamily browser, const AXUIElement& element);

// The values of all static-text elements below and including `element`, in document order,
// each preceded by a space, with one more space per element visited. Nothing below a password
// field (a text field of subrole "AXSecureTextField") is read.
std::string collectStaticText(const AXUIElement& element);

// The window's page from the accessibility tree of its process (see the file comment). The
// pairing's lines are logged unless `withText` (pages.h).
PageReading readAccessiblePage(const BrowserWindow& window, bool withText);

// The seam's three families over the installed screen, window list and accessibility, for a
// desktop that serves only those.
class AccessibilityDesktop final : public BrowserWindows, public Pages, public WindowCapture {
 public:
  // The screen's on-screen windows of the browsers, described by the window list: a window
  // without an entry there is listed undescribed, one whose entry has no name without a title.
  Expected<std::vector<BrowserWindow>, Error> list() override;
  std::optional<BrowserWindow> describe(WindowId id) override;
  PageReading read(const BrowserWindow& window) override { return readAccessiblePage(window, true); }
  PageReading readWithoutText(const BrowserWindow& window) override {
    return readAccessiblePage(window, false);
  }
  // The screen's capture of the window; it answers or fails, never late.
  WindowPicture capture(const BrowserWindow& window, std::chrono::steady_clock::time_point deadline) override;

  // Names this object for the seam's families that `platform` leaves empty.
  void addTo(Platform& platform);
};

}  // namespace lumaret::platform

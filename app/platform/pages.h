#pragma once
// The page a browser window shows, read over the desktop's accessibility bus: its address, its
// title and its text. One family of the desktop seam (see browser_windows.h).
//
// Contract for a backend:
// - `read(window)` reads afresh at every call, for a window as `BrowserWindows::list()` gave it
//   in this pass (a caller may pass a copy with another frame: the window's frame of a later
//   list). How the backend finds the window's accessible frame is its own business (exact
//   frame on X11; process, title read in the same pass and size where frames are
//   window-relative), but the frame it reads must be this window's: never a private window's,
//   and a frame whose document title (normalizeTitle) is neither empty nor sameTitle as the
//   window's normalised title is not this window's.
// - `address` is the top document's address as the browser gives it (empty when it gives none);
//   `title` its own title, as the browser gives it (the caller normalises it).
// - `textRuns`: the texts of the top document in document order, documents of frames inside
//   it (iframes) in their place, the text of links and other inline objects in its place inside
//   its paragraph. Never a password field's content, nor the bullets that stand for it. Empty
//   runs are left out. A backend bounds the time it reads and then gives the runs read so far.
// - A frame found without a document gives a page with empty fields.
// - A window that is no longer there gives `windowGone`, and nothing is logged for it.
// - The lines a backend logs about pairing the window with its frame (in pageLogCategory) come
//   from `readWithoutText`, the reading that decides; `read`, which a caller makes after it for
//   the text, pairs again without them, so that each decision is logged once.
// - Callable from the capture task; one call at a time.
#include <string>
#include <string_view>
#include <vector>

#include "browser_windows.h"
#include "expected.h"
#include "platform.h"

namespace lumaret::platform {

struct Page {
  std::string address;
  std::string title;
  std::vector<std::string> textRuns;
};

// The log category of a browser family's page reads ("GetChromeContent", "GetSafariContent"):
// the capture's lines about a window and a backend's lines about matching its frame go
// together.
std::string_view pageLogCategory(BrowserFamily browser);

// Why a page cannot be read.
enum class PageUnreadable {
  browserNotReadable,  // the browser's process is not on the accessibility bus
  noMatchingFrame,     // none of the browser's accessible frames is this window
  windowGone,          // the window closed since it was listed
};

// The page, or why there is none.
using PageReading = Expected<Page, PageUnreadable>;

class Pages {
 public:
  virtual ~Pages() = default;
  virtual PageReading read(const BrowserWindow& window) = 0;
  // The same without the text (textRuns empty), for a caller that decides on the address and
  // title before it wants the text: an unchanged window then costs no text read. A backend
  // whose text costs more than its address gives this its own reading.
  virtual PageReading readWithoutText(const BrowserWindow& window) {
    PageReading page = read(window);
    if (page) page->textRuns.clear();
    return page;
  }
};

inline Pages& pages() { return detail::family(&Platform::pages, "Pages"); }

}  // namespace lumaret::platform

// The pages of browser windows on a Wayland desktop (GNOME, KDE Plasma, sway), read over AT-SPI.
//
// AT-SPI's extents are window-relative there, (0, 0, buffer width, buffer height) with the
// client's shadow included, and nothing says where a frame lies on screen. So a window's
// accessible frame is found by the browser's process, then the title read in the same pass,
// then the size of the window's buffer as the compositor gives it; a frame that two windows
// could claim is nobody's, and a private frame is never read.
//
// A compositor's backend lists its windows, hands them to `identify` (which names the browser,
// tells the private windows and keeps each window's buffer size for the pairing) and serves
// the seam's Pages with this object.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/pages.h"

namespace lumaret::linuxdesk {

// One window as a compositor lists it.
struct CompositorWindow {
  // The id, process, frame, minimised, workspace and popup as the backend knows them; the
  // browser, its name, the title and privacy are filled in by `identify`.
  platform::BrowserWindow window;
  std::string title;  // as the compositor gives it, the browser's name included
  std::string appId;  // the window's class or app id ("chromium", "firefox-esr")
  // The client's whole surface, shadow included: the size its accessible frame has. A
  // compositor that knows only the window's size on the layout (sway) gives that, and
  // `exactBuffer` false: the frame is then the nearest in size.
  std::int32_t bufferWidth = 0;
  std::int32_t bufferHeight = 0;
  bool exactBuffer = true;
};

// The browser's name for a window's class or app id, for a process that AT-SPI does not name
// (yet); empty for other applications.
std::string browserNameForAppId(std::string_view appId);

// One accessible frame of a browser's process: its name and its window-relative size.
struct WaylandFrame {
  std::string name;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Which of `frames` (all of the window's own process) is the window of `application` titled
// `title` (the page title, the browser's name left out) whose buffer is width × height: of the
// frames whose name, the browser's name left out, is the same title, the one of that size
// (`exact`) or the one nearest to it. Nothing when none is, when two could be, or when that one
// is private.
std::optional<std::size_t> frameOfWindow(const std::vector<WaylandFrame>& frames,
                                         const std::string& application, std::string_view title,
                                         std::int32_t width, std::int32_t height, bool exact);

// Whether a window (`title` as the compositor gives it) is private: by its own title (Firefox),
// or by a private frame of its process (Chromium marks only the frame) that bears its title or,
// where sizes are exact, has its buffer's size: with no way to tell such frames apart, private.
bool isPrivateWaylandWindow(const std::string& title, const std::string& application,
                            const std::vector<WaylandFrame>& frames, std::int32_t width, std::int32_t height,
                            bool exact);

class WaylandPages final : public platform::Pages {
 public:
  // Connects to the accessibility bus; without it windows are still identified by their class,
  // and their pages are unread.
  WaylandPages();

  // The browser windows among `windows`, in their order, with the browser named, the title
  // without the browser's name, and privacy told. Each one's buffer size is kept for read()
  // until the next call; a window not among the last ones is gone.
  std::vector<platform::BrowserWindow> identify(std::vector<CompositorWindow> windows);

  platform::PageReading read(const platform::BrowserWindow& window) override;
  platform::PageReading readWithoutText(const platform::BrowserWindow& window) override;

 private:
  struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool exact = true;
  };
  // The buffer size of a window of the last identify(); nothing for another.
  std::optional<Size> bufferOf(platform::WindowId id);
  platform::PageReading readPage(const platform::BrowserWindow& window, bool withText);

  std::mutex mutex_;
  std::map<platform::WindowId, Size> buffers_;
};

}  // namespace lumaret::linuxdesk

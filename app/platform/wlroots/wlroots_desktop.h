// sway and other wlroots compositors that speak sway's IPC, on the desktop seam: the browser
// windows from the IPC's tree, their pixels by screencopy of the region each shows, their pages
// from AT-SPI paired as on every Wayland desktop (wayland_pages.h).
//
// Screencopy copies what the output shows: a window that is covered, or not shown (on another
// workspace, or a tab behind another), has no pixels of its own to copy. Such a window is listed
// (one not shown as off the current workspace) and its capture answers `stale`, so it is
// archived at a later pass that sees it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/linux/wayland_pages.h"
#include "platform/window_capture.h"
#include "platform/wlroots/screencopy.h"
#include "platform/wlroots/sway_ipc.h"

namespace lumaret::wlroots {

class WlrootsDesktop final : public platform::BrowserWindows, public platform::WindowCapture {
 public:
  // Nothing, with the reason, when there is no IPC socket or no screencopy.
  static std::unique_ptr<WlrootsDesktop> open(std::string* error);

  // The browsers' views, front to back; `frame` is the view's surface in the layout's
  // coordinates.
  Expected<std::vector<platform::BrowserWindow>, platform::Error> list() override;
  // A copy of the output where the window lies, when nothing covers it now.
  platform::WindowPicture capture(const platform::BrowserWindow& window,
                                  std::chrono::steady_clock::time_point deadline) override;

  // Names this desktop for the browser windows, their pages and their pixels.
  void addTo(platform::Platform& platform);

 private:
  WlrootsDesktop(std::string socket, std::unique_ptr<Screencopy> screencopy)
      : socket_(std::move(socket)), screencopy_(std::move(screencopy)) {}
  Expected<std::vector<View>, platform::Error> views();

  std::string socket_;
  std::unique_ptr<Screencopy> screencopy_;
  linuxdesk::WaylandPages pages_;
  std::mutex mutex_;
  // sway's container ids, numbered for the session as the seam wants them.
  std::map<std::int64_t, platform::WindowId> ids_;
  platform::WindowId nextId_ = 1;
};

// Whether $SWAYSOCK names a socket.
bool swayAvailable();

}  // namespace lumaret::wlroots

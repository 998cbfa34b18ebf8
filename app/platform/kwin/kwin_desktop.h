// KDE Plasma (Wayland) on the desktop seam: the browser windows as KWin lists them, their pixels
// from KWin's screenshot interface, their pages from AT-SPI paired as on every Wayland desktop
// (wayland_pages.h).
//
// Minimised windows are listed as such, and their capture answers `stale` at once: KWin answers
// the capture of a minimised window only at its next paint of the screen, which on an idle
// screen may never come.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/kwin/kwin_session.h"
#include "platform/linux/wayland_pages.h"
#include "platform/window_capture.h"

namespace lumaret::kwin {

class KWinDesktop final : public platform::BrowserWindows, public platform::WindowCapture {
 public:
  // Nothing, with the reason, when KWin is not on the session bus.
  static std::unique_ptr<KWinDesktop> open(std::string* error);

  // KWin's normal windows of browsers, top first; `frame` in KWin's coordinates, without the
  // client's shadow.
  Expected<std::vector<platform::BrowserWindow>, platform::Error> list() override;
  // KWin's picture of the window's buffer, cropped to its frame.
  platform::WindowPicture capture(const platform::BrowserWindow& window,
                                  std::chrono::steady_clock::time_point deadline) override;

  // Names this desktop for the browser windows, their pages and their pixels.
  void addTo(platform::Platform& platform);

 private:
  explicit KWinDesktop(std::unique_ptr<Session> session) : session_(std::move(session)) {}

  std::unique_ptr<Session> session_;
  linuxdesk::WaylandPages pages_;
  std::mutex mutex_;
  std::map<std::string, platform::WindowId> idByUuid_;
  std::map<platform::WindowId, Window> windowById_;  // the windows of the last list
  platform::WindowId nextId_ = 1;
  std::atomic<bool> refusalExplained_{false};
};

}  // namespace lumaret::kwin

#pragma once
// GNOME on Wayland: the browser windows and their pixels from Lumaret's Shell extension, the
// pages from AT-SPI, paired with their windows as on every Wayland desktop (wayland_pages.h).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/browser_windows.h"
#include "platform/gnome/shell_extension.h"
#include "platform/linux/wayland_pages.h"
#include "platform/window_capture.h"

namespace lumaret::gnome {

class GnomeDesktop final : public platform::BrowserWindows, public platform::WindowCapture {
 public:
  // Over `extension`; AT-SPI is connected here (without it windows are listed, pages unread).
  explicit GnomeDesktop(std::shared_ptr<ShellExtension> extension, PixelFormat format = PixelFormat::png);

  Expected<std::vector<platform::BrowserWindow>, platform::Error> list() override;
  platform::WindowPicture capture(const platform::BrowserWindow& window,
                                  std::chrono::steady_clock::time_point deadline) override;

  // The pages of the windows of the last list().
  linuxdesk::WaylandPages& pages() { return pages_; }

  // Names this for the browser windows, their pages and their pixels.
  void addTo(platform::Platform& platform);

 private:
  // The shell's id of a window of the last list().
  std::optional<uint64_t> shellId(platform::WindowId id);

  std::shared_ptr<ShellExtension> extension_;
  PixelFormat format_;
  linuxdesk::WaylandPages pages_;
  std::mutex mutex_;
  // The shell's 64-bit window ids, numbered for the session as the seam wants them.
  std::map<uint64_t, platform::WindowId> ids_;
  std::map<platform::WindowId, uint64_t> windows_;
  platform::WindowId next_ = 1;
};

}  // namespace lumaret::gnome

#pragma once
// GNOME on Wayland: the browser windows and their pixels from Lumaret's Shell extension, the
// pages from AT-SPI. AT-SPI's extents are window-relative there (0, 0, buffer size), so a
// window's accessible frame is found by the browser's process, then the title, then the size
// of the window's buffer; a frame that two windows could claim is nobody's.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/browser_windows.h"
#include "platform/gnome/shell_extension.h"
#include "platform/pages.h"
#include "platform/window_capture.h"

namespace lumaret::gnome {

// The browser's name for a window's class when AT-SPI does not name its process ("chromium"
// gives "Chromium"); empty for other applications.
std::string browserNameForClass(const std::string& wmClass);

class GnomeDesktop final : public platform::BrowserWindows,
                           public platform::Pages,
                           public platform::WindowCapture {
 public:
  // Over `extension`; AT-SPI is connected here (without it windows are listed, pages unread).
  explicit GnomeDesktop(std::shared_ptr<ShellExtension> extension, PixelFormat format = PixelFormat::png);

  Expected<std::vector<platform::BrowserWindow>, platform::Error> list() override;
  platform::PageReading read(const platform::BrowserWindow& window) override;
  platform::WindowPicture capture(const platform::BrowserWindow& window,
                                  std::chrono::steady_clock::time_point deadline) override;

  void addTo(platform::Platform& platform);

  // The client's whole buffer of a window of the last list(); its accessible frame has that size.
  std::optional<ShellRect> bufferOf(platform::WindowId id);

 private:
  struct Known {
    uint64_t shellId = 0;
    ShellRect buffer;
  };
  std::optional<Known> known(platform::WindowId id);

  std::shared_ptr<ShellExtension> extension_;
  PixelFormat format_;
  std::mutex mutex_;
  // The shell's 64-bit window ids, numbered for the session as the seam wants them.
  std::map<uint64_t, platform::WindowId> ids_;
  std::map<platform::WindowId, Known> windows_;
  platform::WindowId next_ = 1;
};

}  // namespace lumaret::gnome

// A Wayland desktop as the capture engine's older families read it (the screen, the window
// list, accessibility), served from the desktop's seam families: its browser windows, their
// pixels and the AT-SPI pairing of wayland_pages.h.
//
// Accessible frames carry no screen position on Wayland: a frame's extents are (0, 0, buffer
// size). So a window is described here at (0, 0) with its accessible frame's size (as the
// pairing of wayland_pages.h found it, else its buffer's), and the capture pairs it with its
// frame by process, title and that size. Minimised windows and those of other
// workspaces are left out, as X11 leaves them out.
#pragma once

#include "platform/browser_windows.h"
#include "platform/linux/linux_accessibility.h"
#include "platform/linux/wayland_pages.h"
#include "platform/screen_capture.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumaret::linuxdesk {

class WaylandWindows final : public platform::ScreenCapture, public platform::WindowList {
 public:
  // Over a desktop's families, which outlive this.
  WaylandWindows(platform::BrowserWindows& windows, platform::WindowCapture& capture, WaylandPages& pages)
      : windows_(windows), capture_(capture), pages_(pages) {}

  platform::Result<platform::SCShareableContent> getShareableContent(bool excludingDesktopWindows,
                                                                     bool onScreenWindowsOnly) override;
  platform::Result<std::shared_ptr<const platform::CGImage>> captureImage(
      const platform::SCContentFilter& filter, const platform::SCStreamConfiguration& configuration) override;
  std::optional<std::vector<platform::CGWindowInfo>> copyWindowInfo(
      platform::CGWindowListOption option, platform::CGWindowID relativeToWindow) override;

  // Names this for the screen, the window list and accessibility.
  void addTo(platform::Platform& platform);

 private:
  struct Listed {
    platform::BrowserWindow window;
    WaylandPages::Size buffer;
  };
  // The browser windows on show, front to back.
  platform::Result<std::vector<Listed>> listWindows();

  platform::BrowserWindows& windows_;
  platform::WindowCapture& capture_;
  WaylandPages& pages_;
  LinuxAccessibility accessibility_;
};

}  // namespace lumaret::linuxdesk

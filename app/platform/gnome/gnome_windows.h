// GNOME on Wayland, as the capture engine reads a desktop: the window list and the screen from
// the Shell extension (through GnomeDesktop), the pages from AT-SPI as on the other Wayland
// desktops.
//
// Accessible frames carry no screen position on Wayland: a frame's extents are (0, 0, buffer
// size). So a window is described here at (0, 0) with its buffer's size, and the capture pairs
// it with its frame by process, title and that size. Minimised windows and those of other
// workspaces are left out, as on the other desktops.
#pragma once

#include "platform/gnome/gnome_desktop.h"
#include "platform/linux/linux_accessibility.h"
#include "platform/screen_capture.h"
#include "platform/window_list.h"

namespace lumaret::gnome {

class GnomeWindows final : public platform::ScreenCapture, public platform::WindowList {
 public:
  // Over `desktop`, which outlives this.
  explicit GnomeWindows(GnomeDesktop& desktop) : desktop_(desktop) {}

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
    ShellRect buffer;
  };
  // The browser windows on show, front to back.
  platform::Result<std::vector<Listed>> listWindows();

  GnomeDesktop& desktop_;
  linuxdesk::LinuxAccessibility accessibility_;
};

}  // namespace lumaret::gnome

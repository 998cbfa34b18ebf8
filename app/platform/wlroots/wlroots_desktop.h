// The desktop families on sway and other wlroots compositors that speak sway's IPC: browser
// windows from the IPC's tree, their pixels by screencopy of the region each shows, their pages
// from the accessibility bus.
//
// Screencopy copies what the output shows: a window that is covered, or on a workspace not
// shown, has no pixels of its own to copy, so it is passed over for that pass (its capture
// fails) and archived at a later pass that sees it. Accessible frames are window-relative on
// Wayland: a window is described at (0, 0) with its accessible frame's size, found by process
// and title (and size, when one process has two frames of that title).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_accessibility.h"
#include "platform/screen_capture.h"
#include "platform/window_list.h"
#include "platform/wlroots/screencopy.h"
#include "platform/wlroots/sway_ipc.h"

namespace lumaret::wlroots {

class WlrootsDesktop final : public platform::ScreenCapture, public platform::WindowList {
 public:
  // Nothing, with the reason, when there is no IPC socket or no screencopy.
  static std::unique_ptr<WlrootsDesktop> open(std::string* error);

  platform::Result<platform::SCShareableContent> getShareableContent(bool excludingDesktopWindows,
                                                                     bool onScreenWindowsOnly) override;
  platform::Result<std::shared_ptr<const platform::CGImage>> captureImage(
      const platform::SCContentFilter& filter, const platform::SCStreamConfiguration& configuration) override;
  std::optional<std::vector<platform::CGWindowInfo>> copyWindowInfo(
      platform::CGWindowListOption option, platform::CGWindowID relativeToWindow) override;

  void addTo(platform::Platform& platform);

 private:
  struct Listed {
    View view;
    std::string application;
    std::string title;
    platform::CGRect frame;
    bool isPrivate = false;
  };
  WlrootsDesktop(std::string socket, std::unique_ptr<Screencopy> screencopy)
      : socket_(std::move(socket)), screencopy_(std::move(screencopy)) {}
  platform::Result<std::vector<View>> views();
  // The visible browser windows, front to back.
  platform::Result<std::vector<Listed>> listWindows(bool readPrivacy);

  std::string socket_;
  std::unique_ptr<Screencopy> screencopy_;
  linuxdesk::LinuxAccessibility accessibility_;
};

// Whether $SWAYSOCK names a socket.
bool swayAvailable();

}  // namespace lumaret::wlroots

// The desktop families on KDE Plasma (Wayland): browser windows listed by KWin, their pixels from
// KWin's screenshot interface, their pages from the accessibility bus.
//
// Accessible frames carry no screen position on Wayland: a frame's extents are (0, 0, buffer
// size). So a window is described here at (0, 0) with its buffer's size, and the capture pairs
// it with its frame by process, title and that size. Minimised windows and those of other
// virtual desktops are left out of the lists: KWin answers a capture of a minimised window only
// at its next paint of the screen, which on an idle screen may never come.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kwin/kwin_session.h"
#include "platform/linux/linux_accessibility.h"
#include "platform/screen_capture.h"
#include "platform/window_list.h"

namespace lumaret::kwin {

class KWinDesktop final : public platform::ScreenCapture, public platform::WindowList {
 public:
  // Nothing, with the reason, when KWin is not on the session bus.
  static std::unique_ptr<KWinDesktop> open(std::string* error);

  platform::Result<platform::SCShareableContent> getShareableContent(bool excludingDesktopWindows,
                                                                     bool onScreenWindowsOnly) override;
  platform::Result<std::shared_ptr<const platform::CGImage>> captureImage(
      const platform::SCContentFilter& filter, const platform::SCStreamConfiguration& configuration) override;
  std::optional<std::vector<platform::CGWindowInfo>> copyWindowInfo(
      platform::CGWindowListOption option, platform::CGWindowID relativeToWindow) override;

  // Names this desktop for the screen, the window list and accessibility.
  void addTo(platform::Platform& platform);

 private:
  struct Listed {
    Window window;
    platform::CGWindowID id = 0;
    std::string application;  // "Chromium", "Firefox"; empty for other programs
    std::string title;        // without the browser's name
    bool isPrivate = false;
  };
  explicit KWinDesktop(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  // The browser windows on the current desktop that are not minimised, top first.
  platform::Result<std::vector<Listed>> listWindows(bool readPrivacy);
  platform::CGWindowID idFor(const std::string& uuid);

  std::unique_ptr<Session> session_;
  linuxdesk::LinuxAccessibility accessibility_;
  std::mutex ids_;
  std::map<std::string, platform::CGWindowID> idByUuid_;
  std::map<platform::CGWindowID, Window> windowById_;
  platform::CGWindowID nextId_ = 1;
  std::atomic<bool> refusalExplained_{false};
};

// The application name of a KWin window by its resource class, for windows whose process is not
// on the accessibility bus (yet); empty for other programs.
std::string applicationForClass(const std::string& resourceClass);

}  // namespace lumaret::kwin

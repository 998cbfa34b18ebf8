#pragma once
// The desktop of a run that has none to archive (no X display answers, e.g. a Wayland
// session without XWayland): no windows, no applications, nothing to read.
#include "platform/accessibility.h"
#include "platform/browser_windows.h"
#include "platform/pages.h"
#include "platform/screen_capture.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumaret::platform::posix {

class EmptyDesktop final : BrowserWindows, Pages, WindowCapture, ScreenCapture, WindowList, Accessibility {
 public:
  // Names this desktop for the browser windows, pages and pictures, and for the screen, the
  // window list and accessibility.
  void addTo(Platform& platform);

 private:
  Expected<std::vector<BrowserWindow>, Error> list() override { return std::vector<BrowserWindow>{}; }
  PageReading read(const BrowserWindow&) override { return Unexpected(PageUnreadable::windowGone); }
  WindowPicture capture(const BrowserWindow&, std::chrono::steady_clock::time_point) override {
    return Unexpected(CaptureFailure::gone);
  }
  Result<SCShareableContent> getShareableContent(bool, bool) override { return SCShareableContent{}; }
  Result<std::shared_ptr<const CGImage>> captureImage(const SCContentFilter&,
                                                      const SCStreamConfiguration&) override;
  std::optional<std::vector<CGWindowInfo>> copyWindowInfo(CGWindowListOption, CGWindowID) override {
    return std::vector<CGWindowInfo>{};
  }
  bool isProcessTrusted() override { return true; }
  bool isProcessTrustedWithOptions(bool) override { return true; }
  AXUIElement createApplication(int32_t) override { return AXUIElement(); }
  AXError copyAttributeNames(const AXUIElement&, std::vector<std::string>&) override {
    return kAXErrorInvalidUIElement;
  }
  AXError copyAttributeValue(const AXUIElement&, std::string_view, AXAttributeValue&) override {
    return kAXErrorInvalidUIElement;
  }
};

}  // namespace lumaret::platform::posix

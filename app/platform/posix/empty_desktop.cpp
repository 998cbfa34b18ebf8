#include "platform/posix/empty_desktop.h"

namespace lumaret::platform::posix {

void EmptyDesktop::addTo(Platform& platform) {
  platform.browserWindows = this;
  platform.pages = this;
  platform.windowCapture = this;
  platform.screenCapture = this;
  platform.windowList = this;
  platform.accessibility = this;
}

Result<std::shared_ptr<const CGImage>> EmptyDesktop::captureImage(const SCContentFilter&,
                                                                  const SCStreamConfiguration&) {
  return Unexpected(
      Error{"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3815, "The window is not available."});
}

}  // namespace lumaret::platform::posix

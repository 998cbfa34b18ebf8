#include "platform/linux/wayland_windows.h"

#include <chrono>

namespace lumaret::linuxdesk {

namespace {

// A capture takes some tens of milliseconds; this bounds a desktop that hangs.
constexpr std::chrono::seconds kCaptureDeadline{5};

platform::Error waylandError(const std::string& text) { return platform::Error{"lumaret.wayland", 1, text}; }

platform::CGRect bufferRect(const WaylandPages::Size& buffer) {
  // Window-relative, as the accessible frames are: see the header.
  return platform::CGRectMake(0, 0, buffer.width, buffer.height);
}

}  // namespace

platform::Result<std::vector<WaylandWindows::Listed>> WaylandWindows::listWindows() {
  auto listed = windows_.list();
  if (!listed) return listed.error();
  std::vector<Listed> out;
  for (platform::BrowserWindow& w : *listed) {
    if (w.minimised || !w.onCurrentWorkspace) continue;
    std::optional<WaylandPages::Size> buffer = pages_.frameSizeOf(w.id);
    if (!buffer) continue;
    out.push_back({std::move(w), *buffer});
  }
  return out;
}

platform::Result<platform::SCShareableContent> WaylandWindows::getShareableContent(bool, bool) {
  auto listed = listWindows();
  if (!listed) return listed.error();
  platform::SCShareableContent content;
  for (Listed& l : listed.value()) {
    platform::SCWindow w;
    w.windowID = l.window.id;
    w.frame = bufferRect(l.buffer);
    w.title = l.window.title;
    w.isOnScreen = true;
    w.isPrivate = l.window.isPrivate;
    w.popupShown = l.window.popupShown;
    platform::SCRunningApplication app{l.window.application, "", l.window.pid};
    w.owningApplication = app;
    bool known = false;
    for (const auto& a : content.applications) known = known || a.processID == app.processID;
    if (!known) content.applications.push_back(app);
    content.windows.push_back(std::move(w));
  }
  return content;
}

platform::Result<std::shared_ptr<const platform::CGImage>> WaylandWindows::captureImage(
    const platform::SCContentFilter& filter, const platform::SCStreamConfiguration&) {
  platform::BrowserWindow window;
  window.id = filter.window.windowID;
  platform::WindowPicture picture =
      capture_.capture(window, std::chrono::steady_clock::now() + kCaptureDeadline);
  if (!picture) {
    switch (picture.error()) {
      case platform::CaptureFailure::refused:
        return waylandError("The desktop does not let Lumaret capture the window.");
      case platform::CaptureFailure::gone:
        return waylandError("The window is not available.");
      default:
        return waylandError(
            "The desktop gave no fresh picture of the window: it is captured at a later pass.");
    }
  }
  return std::shared_ptr<const platform::CGImage>(std::move(*picture));
}

std::optional<std::vector<platform::CGWindowInfo>> WaylandWindows::copyWindowInfo(
    platform::CGWindowListOption, platform::CGWindowID) {
  auto listed = listWindows();
  if (!listed) return std::nullopt;
  std::vector<platform::CGWindowInfo> entries;
  for (Listed& l : listed.value()) {
    platform::CGWindowInfo e;
    e[std::string(platform::kCGWindowNumber)] = std::int64_t(l.window.id);
    if (l.window.pid > 0) e[std::string(platform::kCGWindowOwnerPID)] = std::int64_t(l.window.pid);
    e[std::string(platform::kCGWindowOwnerName)] = l.window.application;
    if (l.window.title) e[std::string(platform::kCGWindowName)] = *l.window.title;
    e[std::string(platform::kCGWindowBounds)] = bufferRect(l.buffer);
    e[std::string(platform::kCGWindowLayer)] = std::int64_t(0);
    e[std::string(platform::kCGWindowIsOnscreen)] = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

void WaylandWindows::addTo(platform::Platform& platform) {
  platform.screenCapture = this;
  platform.windowList = this;
  platform.accessibility = &accessibility_;
}

}  // namespace lumaret::linuxdesk

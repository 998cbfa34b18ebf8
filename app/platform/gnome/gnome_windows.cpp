#include "platform/gnome/gnome_windows.h"

#include <chrono>

namespace lumaret::gnome {

namespace {

// A capture takes some tens of milliseconds; this bounds a shell that hangs.
constexpr std::chrono::seconds kCaptureDeadline{5};

platform::Error gnomeError(const std::string& text) { return platform::Error{"lumaret.gnome", 1, text}; }

platform::CGRect bufferRect(const ShellRect& buffer) {
  // Window-relative, as the accessible frames are: see the header.
  return platform::CGRectMake(0, 0, buffer.width, buffer.height);
}

}  // namespace

platform::Result<std::vector<GnomeWindows::Listed>> GnomeWindows::listWindows() {
  auto listed = desktop_.list();
  if (!listed) return Unexpected(listed.error());
  std::vector<Listed> out;
  for (platform::BrowserWindow& w : *listed) {
    if (w.minimised || !w.onCurrentWorkspace) continue;
    std::optional<ShellRect> buffer = desktop_.bufferOf(w.id);
    if (!buffer) continue;
    out.push_back({std::move(w), *buffer});
  }
  return out;
}

platform::Result<platform::SCShareableContent> GnomeWindows::getShareableContent(bool, bool) {
  auto listed = listWindows();
  if (!listed) return Unexpected(listed.error());
  platform::SCShareableContent content;
  for (Listed& l : *listed) {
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

platform::Result<std::shared_ptr<const platform::CGImage>> GnomeWindows::captureImage(
    const platform::SCContentFilter& filter, const platform::SCStreamConfiguration&) {
  platform::BrowserWindow window;
  window.id = filter.window.windowID;
  platform::WindowPicture picture =
      desktop_.capture(window, std::chrono::steady_clock::now() + kCaptureDeadline);
  if (!picture) {
    switch (picture.error()) {
      case platform::CaptureFailure::refused:
        return Unexpected(gnomeError("The Shell extension does not answer Lumaret."));
      case platform::CaptureFailure::gone:
        return Unexpected(gnomeError("The window is not available."));
      default:
        return Unexpected(gnomeError("The Shell extension gave no picture of the window."));
    }
  }
  return std::shared_ptr<const platform::CGImage>(std::move(*picture));
}

std::optional<std::vector<platform::CGWindowInfo>> GnomeWindows::copyWindowInfo(platform::CGWindowListOption,
                                                                                platform::CGWindowID) {
  auto listed = listWindows();
  if (!listed) return std::nullopt;
  std::vector<platform::CGWindowInfo> entries;
  for (Listed& l : *listed) {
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

void GnomeWindows::addTo(platform::Platform& platform) {
  platform.screenCapture = this;
  platform.windowList = this;
  platform.accessibility = &accessibility_;
}

}  // namespace lumaret::gnome

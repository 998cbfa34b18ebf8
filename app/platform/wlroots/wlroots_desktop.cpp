#include "platform/wlroots/wlroots_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/foundation.h"
#include "platform/kwin/kwin_desktop.h"
#include "platform/linux/atspi_reader.h"
#include "platform/linux/linux_desktop.h"

namespace lumaret::wlroots {

using linuxdesk::AtspiApplication;
using linuxdesk::AtspiReader;
using platform::Error;

namespace {

constexpr std::chrono::milliseconds kAtspiCallTimeout{1000};
constexpr int kIpcTimeoutMs = 5000;
constexpr std::chrono::seconds kCaptureDeadline{5};

Error wlrootsError(const std::string& text) { return Error{"lumaret.wlroots", 1, text}; }

std::string socketPath() {
  const char* sock = std::getenv("SWAYSOCK");
  return sock ? sock : "";
}

}  // namespace

bool swayAvailable() {
  struct stat st {};
  const std::string path = socketPath();
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<WlrootsDesktop> WlrootsDesktop::open(std::string* error) {
  if (!swayAvailable()) {
    if (error) *error = "no sway IPC socket ($SWAYSOCK)";
    return nullptr;
  }
  std::unique_ptr<Screencopy> screencopy = Screencopy::open(error);
  if (!screencopy) return nullptr;
  AtspiReader::initialize(kAtspiCallTimeout, nullptr);
  return std::unique_ptr<WlrootsDesktop>(new WlrootsDesktop(socketPath(), std::move(screencopy)));
}

platform::Result<std::vector<View>> WlrootsDesktop::views() {
  std::string error;
  std::optional<std::string> tree = getTree(socket_, kIpcTimeoutMs, &error);
  if (!tree) return Unexpected(wlrootsError(error));
  // Lumaret's own window may float over a page: it is then in that page's screenshot.
  std::optional<std::vector<View>> parsed = parseTree(*tree, ::getpid());
  if (!parsed) return Unexpected(wlrootsError("the compositor's tree is not readable"));
  return std::move(*parsed);
}

platform::Result<std::vector<WlrootsDesktop::Listed>> WlrootsDesktop::listWindows(bool readPrivacy) {
  auto all = views();
  if (!all) return Unexpected(all.error());
  std::vector<Listed> out;
  std::lock_guard lock(AtspiReader::mutex());
  AtspiReader::drainEvents();
  std::vector<AtspiApplication> apps = AtspiReader::applications();
  for (View& v : *all) {
    if (!v.visible) continue;  // another workspace, or behind a tab
    Listed l;
    for (const AtspiApplication& a : apps)
      if (v.pid > 0 && a.pid == v.pid) l.application = a.name;
    if (l.application.empty()) l.application = kwin::applicationForClass(v.appId);
    if (l.application.empty()) continue;
    l.title = linuxdesk::titleWithoutBrowserSuffix(v.title, l.application);
    l.isPrivate = linuxdesk::isPrivateWindowName(v.title);
    l.frame = platform::CGRectMake(0, 0, v.content.width, v.content.height);
    // The accessible frame of this process with this title; of two, the one nearest in size.
    double best = -1;
    for (const AtspiApplication& a : apps) {
      if (a.pid != v.pid) continue;
      for (const linuxdesk::AtspiRef& frame : AtspiReader::frames(a.app)) {
        const std::string name = AtspiReader::name(frame);
        const bool privateFrame = linuxdesk::isPrivateWindowName(name);
        if (name != v.title && !(privateFrame && readPrivacy)) continue;
        std::optional<linuxdesk::X11Rect> r = AtspiReader::screenExtents(frame);
        if (!r) continue;
        const double distance = std::abs(r->width - v.content.width) + std::abs(r->height - v.content.height);
        if (privateFrame && r->width == v.content.width && r->height == v.content.height) l.isPrivate = true;
        if (name != v.title || (best >= 0 && distance >= best)) continue;
        best = distance;
        l.frame = platform::CGRectMake(0, 0, r->width, r->height);
      }
    }
    l.view = std::move(v);
    out.push_back(std::move(l));
  }
  apps.clear();
  return out;
}

platform::Result<platform::SCShareableContent> WlrootsDesktop::getShareableContent(bool, bool) {
  auto listed = listWindows(/*readPrivacy=*/true);
  if (!listed) return Unexpected(listed.error());
  platform::SCShareableContent content;
  for (Listed& l : *listed) {
    platform::SCWindow w;
    w.windowID = static_cast<std::uint32_t>(l.view.id);
    w.frame = l.frame;
    w.title = l.title;
    w.isOnScreen = true;
    w.isPrivate = l.isPrivate;
    platform::SCRunningApplication app{l.application, "", l.view.pid};
    w.owningApplication = app;
    bool known = false;
    for (const auto& a : content.applications) known = known || a.processID == app.processID;
    if (!known) content.applications.push_back(app);
    content.windows.push_back(std::move(w));
  }
  return content;
}

platform::Result<std::shared_ptr<const platform::CGImage>> WlrootsDesktop::captureImage(
    const platform::SCContentFilter& filter, const platform::SCStreamConfiguration&) {
  // Where the window is now, and whether it shows: a copy of the output is only this window's
  // where nothing covers it.
  auto all = views();
  if (!all) return Unexpected(all.error());
  const View* view = nullptr;
  for (const View& v : *all)
    if (static_cast<std::uint32_t>(v.id) == filter.window.windowID) view = &v;
  if (!view) return Unexpected(wlrootsError("The window is not available."));
  if (!view->visible || view->covered)
    return Unexpected(wlrootsError("The window is covered or not shown: it is captured at a later pass."));
  Pixels pixels;
  std::string error;
  if (!screencopy_->copy(view->output, view->content.x - view->outputRect.x,
                         view->content.y - view->outputRect.y, view->content.width, view->content.height,
                         std::chrono::steady_clock::now() + kCaptureDeadline, pixels, &error))
    return Unexpected(wlrootsError(error));
  auto image = std::make_shared<platform::CGImage>();
  image->width = static_cast<size_t>(pixels.width);
  image->height = static_cast<size_t>(pixels.height);
  image->rgba = std::move(pixels.rgba);
  return std::shared_ptr<const platform::CGImage>(std::move(image));
}

std::optional<std::vector<platform::CGWindowInfo>> WlrootsDesktop::copyWindowInfo(
    platform::CGWindowListOption, platform::CGWindowID) {
  auto listed = listWindows(/*readPrivacy=*/false);
  if (!listed) return std::nullopt;
  std::vector<platform::CGWindowInfo> entries;
  for (Listed& l : *listed) {
    platform::CGWindowInfo e;
    e[std::string(platform::kCGWindowNumber)] = std::int64_t(static_cast<std::uint32_t>(l.view.id));
    if (l.view.pid > 0) e[std::string(platform::kCGWindowOwnerPID)] = std::int64_t(l.view.pid);
    e[std::string(platform::kCGWindowOwnerName)] = l.application;
    e[std::string(platform::kCGWindowName)] = l.title;
    e[std::string(platform::kCGWindowBounds)] = l.frame;
    e[std::string(platform::kCGWindowLayer)] = std::int64_t(0);
    e[std::string(platform::kCGWindowIsOnscreen)] = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

void WlrootsDesktop::addTo(platform::Platform& platform) {
  platform.screenCapture = this;
  platform.windowList = this;
  platform.accessibility = &accessibility_;
}

}  // namespace lumaret::wlroots

#include "platform/wlroots/wlroots_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/log.h"

namespace lumaret::wlroots {

using platform::BrowserWindow;

namespace {

constexpr int kIpcTimeoutMs = 5000;

platform::Error wlrootsError(const std::string& text) { return platform::Error{"lumaret.wlroots", 1, text}; }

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
  return std::unique_ptr<WlrootsDesktop>(new WlrootsDesktop(socketPath(), std::move(screencopy)));
}

Expected<std::vector<View>, platform::Error> WlrootsDesktop::views() {
  std::string error;
  std::optional<std::string> tree = getTree(socket_, kIpcTimeoutMs, &error);
  if (!tree) return Unexpected(wlrootsError(error));
  // Lumaret's own window may float over a page: it is then in that page's screenshot.
  std::optional<std::vector<View>> parsed = parseTree(*tree, ::getpid());
  if (!parsed) return Unexpected(wlrootsError("the compositor's tree is not readable"));
  return std::move(*parsed);
}

Expected<std::vector<BrowserWindow>, platform::Error> WlrootsDesktop::list() {
  auto all = views();
  if (!all) return Unexpected(all.error());
  std::vector<linuxdesk::CompositorWindow> windows;
  {
    std::lock_guard lock(mutex_);
    for (const View& v : *all) {
      linuxdesk::CompositorWindow c;
      auto [it, added] = ids_.try_emplace(v.id, nextId_);
      if (added) ++nextId_;
      c.window.id = it->second;
      c.window.pid = v.pid;
      c.window.frame = {double(v.content.x), double(v.content.y), double(v.content.width),
                        double(v.content.height)};
      c.window.onCurrentWorkspace = v.visible;
      c.title = v.title;
      c.appId = v.appId;
      // sway gives the view's size on the layout, not its client's buffer (which holds the
      // shadow a client may draw around itself).
      c.bufferWidth = v.content.width;
      c.bufferHeight = v.content.height;
      c.exactBuffer = false;
      windows.push_back(std::move(c));
    }
  }
  return pages_.identify(std::move(windows));
}

platform::WindowPicture WlrootsDesktop::capture(const BrowserWindow& window,
                                                std::chrono::steady_clock::time_point deadline) {
  // Where the window is now, and whether it shows: a copy of the output is only this window's
  // where nothing covers it.
  auto all = views();
  if (!all) return Unexpected(platform::CaptureFailure::stale);
  const View* view = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (const View& v : *all) {
      auto it = ids_.find(v.id);
      if (it != ids_.end() && it->second == window.id) view = &v;
    }
  }
  if (!view) return Unexpected(platform::CaptureFailure::gone);
  if (!view->visible || view->covered) return Unexpected(platform::CaptureFailure::stale);
  Pixels pixels;
  std::string error;
  if (!screencopy_->copy(view->output, view->content.x - view->outputRect.x,
                         view->content.y - view->outputRect.y, view->content.width, view->content.height,
                         deadline, pixels, &error)) {
    platform::appLogger("Capturer").log("Screencopy gave no picture of the window: %s", error);
    return Unexpected(platform::CaptureFailure::stale);
  }
  auto image = std::make_shared<platform::Image>();
  image->width = static_cast<size_t>(pixels.width);
  image->height = static_cast<size_t>(pixels.height);
  image->rgba = std::move(pixels.rgba);
  return std::shared_ptr<const platform::Image>(std::move(image));
}

void WlrootsDesktop::addTo(platform::Platform& platform) {
  platform.browserWindows = this;
  platform.pages = &pages_;
  platform.windowCapture = this;
}

}  // namespace lumaret::wlroots

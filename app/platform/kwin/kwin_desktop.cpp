#include "platform/kwin/kwin_desktop.h"

#include <chrono>
#include <cstdlib>

#include "executable.h"
#include "platform/foundation.h"
#include "platform/kwin/kwin_permission.h"
#include "platform/log.h"
#include "platform/posix/user_folders.h"

namespace lumaret::kwin {

using platform::BrowserWindow;

namespace {

// A list takes a few milliseconds; this bounds a desktop that hangs.
constexpr std::chrono::seconds kListDeadline{5};

}  // namespace

std::unique_ptr<KWinDesktop> KWinDesktop::open(std::string* error) {
  std::unique_ptr<Session> session = Session::open(error);
  if (!session) return nullptr;
  // The right to capture: the package's desktop file grants it to the installed executable; a
  // run from elsewhere (a source tree) grants it to itself.
  if (const std::filesystem::path exe = executable_path(); !exe.empty()) {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    if (!packageGrants(dirs ? dirs : "", exe)) {
      std::string why;
      if (!grantCapture(platform::posix::dataHome(), exe, &why))
        platform::appLogger("Capturer").error("Cannot ask KWin for the right to capture windows: %s", why);
    }
  }
  return std::unique_ptr<KWinDesktop>(new KWinDesktop(std::move(session)));
}

Expected<std::vector<BrowserWindow>, platform::Error> KWinDesktop::list() {
  auto listed = session_->windows(std::chrono::steady_clock::now() + kListDeadline);
  if (auto* error = std::get_if<std::string>(&listed))
    return Unexpected(platform::Error{"lumaret.kwin", 1, *error});
  std::vector<linuxdesk::CompositorWindow> windows;
  std::map<platform::WindowId, Window> byId;
  {
    std::lock_guard lock(mutex_);
    for (Window& w : std::get<std::vector<Window>>(listed)) {
      if (!w.normal) continue;
      linuxdesk::CompositorWindow c;
      auto [it, added] = idByUuid_.try_emplace(w.uuid, nextId_);
      if (added) ++nextId_;
      c.window.id = it->second;
      c.window.pid = w.pid;
      c.window.frame = {double(w.frame.x), double(w.frame.y), double(w.frame.width), double(w.frame.height)};
      c.window.minimised = w.minimised;
      c.window.onCurrentWorkspace = w.onCurrentDesktop;
      c.title = w.caption;
      c.appId = w.resourceClass;
      c.bufferWidth = w.buffer.width;
      c.bufferHeight = w.buffer.height;
      byId[c.window.id] = std::move(w);
      windows.push_back(std::move(c));
    }
  }
  std::vector<BrowserWindow> out = pages_.identify(std::move(windows));
  std::lock_guard lock(mutex_);
  windowById_ = std::move(byId);
  return out;
}

platform::WindowPicture KWinDesktop::capture(const BrowserWindow& window,
                                             std::chrono::steady_clock::time_point deadline) {
  Window w;
  {
    std::lock_guard lock(mutex_);
    auto it = windowById_.find(window.id);
    if (it == windowById_.end()) return Unexpected(platform::CaptureFailure::gone);
    w = it->second;
  }
  if (w.minimised) return Unexpected(platform::CaptureFailure::stale);
  CaptureResult result = session_->capture(w, deadline);
  if (auto* error = std::get_if<CaptureError>(&result)) {
    switch (*error) {
      case CaptureError::refused:
        if (!refusalExplained_.exchange(true)) {
          // Once: every later pass would say the same.
          const std::filesystem::path exe = executable_path();
          platform::appLogger("Capturer")
              .error(
                  "KWin does not let Lumaret capture windows (%s). KWin grants it to the program named by a "
                  "desktop file with X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2: Lumaret "
                  "wrote "
                  "%s for %s. If captures stay refused, log out and in again so that KWin reads it.",
                  session_->lastError(), permissionEntryPath(platform::posix::dataHome(), exe).string(),
                  exe.string());
        }
        return Unexpected(platform::CaptureFailure::refused);
      case CaptureError::gone:
        return Unexpected(platform::CaptureFailure::gone);
      case CaptureError::failed:
        platform::appLogger("Capturer").log("KWin gave no picture of the window: %s", session_->lastError());
        return Unexpected(platform::CaptureFailure::stale);
      case CaptureError::timedOut:
        return Unexpected(platform::CaptureFailure::stale);
    }
  }
  Picture& picture = std::get<Picture>(result);
  auto image = std::make_shared<platform::Image>();
  image->width = static_cast<size_t>(picture.width);
  image->height = static_cast<size_t>(picture.height);
  image->rgba = std::move(picture.rgba);
  return std::shared_ptr<const platform::Image>(std::move(image));
}

void KWinDesktop::addTo(platform::Platform& platform) {
  platform.browserWindows = this;
  platform.pages = &pages_;
  platform.windowCapture = this;
}

}  // namespace lumaret::kwin

#include "platform/kwin/kwin_desktop.h"

#include <chrono>
#include <cstdlib>

#include "executable.h"
#include "platform/foundation.h"
#include "platform/kwin/kwin_permission.h"
#include "platform/linux/atspi_reader.h"
#include "platform/linux/linux_desktop.h"
#include "platform/log.h"
#include "platform/posix/user_folders.h"

namespace lumaret::kwin {

using linuxdesk::AtspiApplication;
using linuxdesk::AtspiReader;
using platform::CGWindowInfo;
using platform::Error;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kAtspiCallTimeout{1000};
// A list takes a few milliseconds and a capture some tens; these bound a desktop that hangs.
constexpr std::chrono::seconds kListDeadline{5};
constexpr std::chrono::seconds kCaptureDeadline{5};

Error kwinError(const std::string& text) { return Error{"lumaret.kwin", 1, text}; }

}  // namespace

std::string applicationForClass(const std::string& resourceClass) {
  if (resourceClass == "chromium" || resourceClass == "chromium-browser") return "Chromium";
  if (resourceClass == "google-chrome") return "Google Chrome";
  if (resourceClass == "firefox" || resourceClass == "firefox-esr") return "Firefox";
  return "";
}

std::unique_ptr<KWinDesktop> KWinDesktop::open(std::string* error) {
  std::unique_ptr<Session> session = Session::open(error);
  if (!session) return nullptr;
  AtspiReader::initialize(kAtspiCallTimeout, nullptr);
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

platform::CGWindowID KWinDesktop::idFor(const std::string& uuid) {
  auto [it, added] = idByUuid_.try_emplace(uuid, nextId_);
  if (added) ++nextId_;
  return it->second;
}

platform::Result<std::vector<KWinDesktop::Listed>> KWinDesktop::listWindows(bool readPrivacy) {
  auto listed = session_->windows(Clock::now() + kListDeadline);
  if (auto* error = std::get_if<std::string>(&listed)) return Unexpected(kwinError(*error));
  std::vector<Listed> out;
  std::lock_guard idLock(ids_);
  std::lock_guard atspiLock(AtspiReader::mutex());
  AtspiReader::drainEvents();
  std::vector<AtspiApplication> apps = AtspiReader::applications();
  for (Window& w : std::get<std::vector<Window>>(listed)) {
    if (!w.normal || w.minimised || !w.onCurrentDesktop) continue;
    Listed l;
    for (const AtspiApplication& a : apps)
      if (w.pid > 0 && a.pid == w.pid) l.application = a.name;
    if (l.application.empty()) l.application = applicationForClass(w.resourceClass);
    if (l.application.empty()) continue;
    l.title = linuxdesk::titleWithoutBrowserSuffix(w.caption, l.application);
    l.isPrivate = linuxdesk::isPrivateWindowName(w.caption);
    if (readPrivacy && !l.isPrivate) {
      // Chromium names only the accessible frame of an incognito window: a private frame of this
      // process with this window's size makes it private.
      for (const AtspiApplication& a : apps) {
        if (a.pid != w.pid) continue;
        for (const linuxdesk::AtspiRef& frame : AtspiReader::frames(a.app)) {
          std::optional<linuxdesk::X11Rect> r = AtspiReader::screenExtents(frame);
          l.isPrivate = l.isPrivate || (r && r->width == w.buffer.width && r->height == w.buffer.height &&
                                        linuxdesk::isPrivateWindowName(AtspiReader::name(frame)));
        }
      }
    }
    l.id = idFor(w.uuid);
    windowById_[l.id] = w;
    l.window = std::move(w);
    out.push_back(std::move(l));
  }
  // AT-SPI objects are released under the lock too.
  apps.clear();
  return out;
}

platform::Result<platform::SCShareableContent> KWinDesktop::getShareableContent(bool, bool) {
  auto listed = listWindows(/*readPrivacy=*/true);
  if (!listed) return Unexpected(listed.error());
  platform::SCShareableContent content;
  for (Listed& l : *listed) {
    platform::SCWindow w;
    w.windowID = l.id;
    // Window-relative, as the accessible frames are: see the header.
    w.frame = platform::CGRectMake(0, 0, l.window.buffer.width, l.window.buffer.height);
    w.title = l.title;
    w.isOnScreen = true;
    w.isPrivate = l.isPrivate;
    platform::SCRunningApplication app{l.application, "", l.window.pid};
    w.owningApplication = app;
    bool known = false;
    for (const auto& a : content.applications) known = known || a.processID == app.processID;
    if (!known) content.applications.push_back(app);
    content.windows.push_back(std::move(w));
  }
  return content;
}

platform::Result<std::shared_ptr<const platform::CGImage>> KWinDesktop::captureImage(
    const platform::SCContentFilter& filter, const platform::SCStreamConfiguration&) {
  Window window;
  {
    std::lock_guard lock(ids_);
    auto it = windowById_.find(filter.window.windowID);
    if (it == windowById_.end()) return Unexpected(kwinError("The window is not available."));
    window = it->second;
  }
  CaptureResult result = session_->capture(window, Clock::now() + kCaptureDeadline);
  if (auto* error = std::get_if<CaptureError>(&result)) {
    if (*error == CaptureError::refused && !refusalExplained_.exchange(true)) {
      // Once: every later pass would say the same.
      const std::filesystem::path exe = executable_path();
      platform::appLogger("Capturer")
          .error(
              "KWin does not let Lumaret capture windows (%s). KWin grants it to the program named by a "
              "desktop file with X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2: Lumaret wrote %s "
              "for %s. If captures stay refused, log out and in again so that KWin reads it.",
              session_->lastError(), permissionEntryPath(platform::posix::dataHome(), exe).string(),
              exe.string());
    }
    return Unexpected(kwinError(session_->lastError()));
  }
  Picture& picture = std::get<Picture>(result);
  auto image = std::make_shared<platform::CGImage>();
  image->width = static_cast<size_t>(picture.width);
  image->height = static_cast<size_t>(picture.height);
  image->rgba = std::move(picture.rgba);
  return std::shared_ptr<const platform::CGImage>(std::move(image));
}

std::optional<std::vector<CGWindowInfo>> KWinDesktop::copyWindowInfo(platform::CGWindowListOption,
                                                                     platform::CGWindowID) {
  auto listed = listWindows(/*readPrivacy=*/false);
  if (!listed) return std::nullopt;
  std::vector<CGWindowInfo> entries;
  for (Listed& l : *listed) {
    CGWindowInfo e;
    e[std::string(platform::kCGWindowNumber)] = std::int64_t(l.id);
    if (l.window.pid > 0) e[std::string(platform::kCGWindowOwnerPID)] = std::int64_t(l.window.pid);
    e[std::string(platform::kCGWindowOwnerName)] = l.application;
    e[std::string(platform::kCGWindowName)] = l.title;
    e[std::string(platform::kCGWindowBounds)] =
        platform::CGRectMake(0, 0, l.window.buffer.width, l.window.buffer.height);
    e[std::string(platform::kCGWindowLayer)] = std::int64_t(0);
    e[std::string(platform::kCGWindowIsOnscreen)] = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

void KWinDesktop::addTo(platform::Platform& platform) {
  platform.screenCapture = this;
  platform.windowList = this;
  platform.accessibility = &accessibility_;
}

}  // namespace lumaret::kwin

#include "platform/linux/linux_desktop.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/direction_marks.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "platform/titles.h"

namespace lumaret::linuxdesk {

using platform::CGRect;
using platform::CGWindowInfo;
using platform::Error;

namespace {

// How long one AT-SPI request may keep the capture waiting for a browser.
constexpr std::chrono::milliseconds kAtspiCallTimeout{1000};

struct Suffix {
  const char* application;
  const char* suffix;
};
// The longer suffix of a brand first.
constexpr Suffix kTitleSuffixes[] = {
    {"Chromium", " - Chromium"},
    {"Google Chrome", " - Google Chrome"},
    {"Firefox", " \xE2\x80\x94 Mozilla Firefox Private Browsing"},
    {"Firefox", " \xE2\x80\x94 Mozilla Firefox"},
    {"Firefox", " - Mozilla Firefox"},
};

CGRect toCGRect(const X11Rect& r) { return platform::CGRectMake(r.x, r.y, r.width, r.height); }

Error captureError(const char* text) {
  return Error{"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3815, text};
}

}  // namespace

std::string titleWithoutBrowserSuffix(const std::string& title, const std::string& applicationName) {
  bool browser = false;
  for (const Suffix& s : kTitleSuffixes) {
    if (applicationName != s.application) continue;
    browser = true;
    // A right-to-left page title comes wrapped in direction marks, before or around the
    // browser's name: the suffix is looked for without the marks at the end, and the marks
    // that wrapped the page title go with it.
    const std::string_view text = platform::trimDirectionMarks(title);
    const std::string_view suffix = s.suffix;
    if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
      return std::string(platform::trimDirectionMarks(text.substr(0, text.size() - suffix.size())));
    }
  }
  return browser ? std::string(platform::trimDirectionMarks(title)) : title;
}

std::unique_ptr<LinuxDesktop> LinuxDesktop::open(std::string* error) {
  std::unique_ptr<X11Desktop> x11 = X11Desktop::open("", error);
  if (!x11) return nullptr;
  // Without an accessibility bus windows are still listed, only without application names.
  AtspiReader::initialize(kAtspiCallTimeout, nullptr);
  return std::unique_ptr<LinuxDesktop>(new LinuxDesktop(std::move(x11)));
}

namespace {

std::vector<AccessibleFrame> accessibleFrames(const AtspiRef& app) {
  std::vector<AccessibleFrame> out;
  for (const AtspiRef& frame : AtspiReader::frames(app)) {
    std::optional<X11Rect> extents = AtspiReader::screenExtents(frame);
    if (extents) out.push_back({*extents, AtspiReader::name(frame), frame});
  }
  return out;
}

// A frame's name without the private mark Chromium puts after the browser's name.
std::string withoutIncognitoMark(const std::string& name) {
  constexpr std::string_view mark = " (Incognito)";
  if (name.size() >= mark.size() && name.compare(name.size() - mark.size(), mark.size(), mark) == 0)
    return name.substr(0, name.size() - mark.size());
  return name;
}

}  // namespace

bool isPrivateBrowserWindow(const std::string& title, const X11Rect& frame,
                            const std::string& applicationName, const std::vector<AccessibleFrame>& frames) {
  // Firefox marks a private window's X11 title; Chromium only its AT-SPI frame's name (the X11
  // title, class and role of an incognito window are those of a normal one).
  if (isPrivateWindowName(title)) return true;
  const std::string wanted = titleWithoutBrowserSuffix(title, applicationName);
  bool ownNamed = false, privateNamed = false, privateAtPlace = false;
  for (const AccessibleFrame& f : frames) {
    if (!(f.extents == frame)) continue;
    const bool isPrivate = isPrivateWindowName(f.name);
    privateAtPlace = privateAtPlace || isPrivate;
    if (titleWithoutBrowserSuffix(withoutIncognitoMark(f.name), applicationName) == wanted) {
      ownNamed = true;
      privateNamed = privateNamed || isPrivate;
    }
  }
  return ownNamed ? privateNamed : privateAtPlace;
}

const AccessibleFrame* ownFrame(const std::string& title, const X11Rect& frame,
                                const std::string& applicationName,
                                const std::vector<AccessibleFrame>& frames) {
  const std::string wanted = titleWithoutBrowserSuffix(title, applicationName);
  const AccessibleFrame *named = nullptr, *onlyNormal = nullptr;
  int namedCount = 0, normalCount = 0;
  for (const AccessibleFrame& f : frames) {
    if (!(f.extents == frame)) continue;
    if (titleWithoutBrowserSuffix(withoutIncognitoMark(f.name), applicationName) == wanted) {
      named = &f;
      ++namedCount;
    }
    if (!isPrivateWindowName(f.name)) {
      onlyNormal = &f;
      ++normalCount;
    }
  }
  if (namedCount > 0) return namedCount == 1 ? named : nullptr;
  return normalCount == 1 ? onlyNormal : nullptr;
}

std::set<uint32_t> StandingPrompts::waiting(const std::map<uint32_t, std::string>& shown,
                                            std::chrono::steady_clock::time_point now) {
  std::map<uint32_t, Since> next;
  std::set<uint32_t> out;
  for (const auto& [window, prompt] : shown) {
    auto known = since_.find(window);
    Since s = known != since_.end() && known->second.prompt == prompt ? known->second : Since{prompt, now};
    if (now - s.since < kStandingPromptPatience) out.insert(window);
    next.emplace(window, std::move(s));
  }
  since_ = std::move(next);
  return out;
}

bool popupOver(const X11Window& window, const std::vector<X11Desktop::Popup>& popups) {
  const X11Rect& w = window.frame;
  for (const X11Desktop::Popup& p : popups) {
    if (window.pid <= 0 || p.pid != window.pid) continue;
    const X11Rect& f = p.frame;
    if (f.x < w.x + w.width && w.x < f.x + f.width && f.y < w.y + w.height && w.y < f.y + f.height)
      return true;
  }
  return false;
}

std::vector<LinuxDesktop::Listed> LinuxDesktop::listWindows(bool readPrivacy) {
  std::vector<Listed> out;
  std::vector<X11Window> windows = x11_->listOnScreenWindows();
  if (windows.empty()) return out;
  const std::vector<X11Desktop::Popup> popups =
      readPrivacy ? x11_->listPopups() : std::vector<X11Desktop::Popup>();
  std::vector<AtspiApplication> apps;
  std::lock_guard lock(AtspiReader::mutex());
  AtspiReader::drainEvents();
  apps = AtspiReader::applications();
  std::map<int32_t, std::vector<AccessibleFrame>> frames;  // by pid, read once per pass
  std::map<uint32_t, std::string> prompts;                 // by window: the prompt over its page
  for (X11Window& w : windows) {
    Listed l{std::move(w), std::nullopt};
    for (const AtspiApplication& a : apps) {
      if (l.window.pid > 0 && a.pid == l.window.pid) l.application = a;
    }
    l.isPrivate = readPrivacy && isPrivateWindowName(l.window.title);
    if (readPrivacy && l.application && !l.isPrivate) {
      auto known = frames.find(l.application->pid);
      if (known == frames.end())
        known = frames.emplace(l.application->pid, accessibleFrames(l.application->app)).first;
      l.isPrivate =
          isPrivateBrowserWindow(l.window.title, l.window.frame, l.application->name, known->second);
    }
    l.popupShown = popupOver(l.window, popups);
    // What the browser draws over the page inside the window is no popup of its own: Firefox's
    // address-bar drop-down; Chromium's address-bar suggestions and prompts.
    if (readPrivacy && l.application && !l.isPrivate && !l.popupShown) {
      const AccessibleFrame* own =
          ownFrame(l.window.title, l.window.frame, l.application->name, frames[l.application->pid]);
      if (own && platform::browserFamilyOf(l.application->name) == platform::BrowserFamily::chromium) {
        AtspiReader::FramePopup popup = AtspiReader::popupInFrame(own->object);
        l.popupShown = popup.kind == AtspiReader::FramePopup::Kind::suggestions;
        if (popup.kind == AtspiReader::FramePopup::Kind::prompt) prompts[l.window.id] = std::move(popup.name);
      } else if (own) {
        l.popupShown = AtspiReader::hasOpenDropDown(own->object);
      }
    }
    if (l.application) l.window.title = titleWithoutBrowserSuffix(l.window.title, l.application->name);
    out.push_back(std::move(l));
  }
  if (readPrivacy) {
    const std::set<uint32_t> waiting = prompts_.waiting(prompts, std::chrono::steady_clock::now());
    for (Listed& l : out) l.popupShown = l.popupShown || waiting.count(l.window.id) > 0;
  }
  // AT-SPI objects are released under the lock too.
  apps.clear();
  for (Listed& l : out) {
    if (l.application) l.application->app = AtspiRef();
  }
  return out;
}

platform::Result<platform::SCShareableContent> LinuxDesktop::getShareableContent(bool, bool) {
  // Only on-screen windows are known to the window manager's list; both flags get them.
  platform::SCShareableContent content;
  for (Listed& l : listWindows(/*readPrivacy=*/true)) {
    platform::SCWindow w;
    w.windowID = l.window.id;
    w.frame = toCGRect(l.window.frame);
    w.title = l.window.title;
    w.isOnScreen = true;
    w.isPrivate = l.isPrivate;
    w.popupShown = l.popupShown;
    if (l.application) {
      platform::SCRunningApplication app{l.application->name, "", l.application->pid};
      w.owningApplication = app;
      bool known = false;
      for (const auto& a : content.applications) known = known || a.processID == app.processID;
      if (!known) content.applications.push_back(app);
    }
    content.windows.push_back(std::move(w));
  }
  return content;
}

platform::Result<std::shared_ptr<const platform::CGImage>> LinuxDesktop::captureImage(
    const platform::SCContentFilter& filter, const platform::SCStreamConfiguration&) {
  std::optional<X11Image> img = x11_->captureWindow(filter.window.windowID);
  if (!img) return Unexpected(captureError("The window is not available."));
  auto image = std::make_shared<platform::CGImage>();
  image->width = static_cast<size_t>(img->width);
  image->height = static_cast<size_t>(img->height);
  image->rgba = std::move(img->rgba);
  return std::shared_ptr<const platform::CGImage>(std::move(image));
}

std::optional<std::vector<CGWindowInfo>> LinuxDesktop::copyWindowInfo(platform::CGWindowListOption,
                                                                      platform::CGWindowID) {
  // Windows off screen have no entry in any list: the window manager's list holds only what
  // the X server can show, and the callers ask for on-screen windows.
  std::vector<CGWindowInfo> entries;
  for (Listed& l : listWindows()) {
    CGWindowInfo e;
    e[std::string(platform::kCGWindowNumber)] = std::int64_t(l.window.id);
    if (l.window.pid > 0) e[std::string(platform::kCGWindowOwnerPID)] = std::int64_t(l.window.pid);
    if (l.application) e[std::string(platform::kCGWindowOwnerName)] = l.application->name;
    e[std::string(platform::kCGWindowName)] = l.window.title;
    e[std::string(platform::kCGWindowBounds)] = toCGRect(l.window.frame);
    e[std::string(platform::kCGWindowLayer)] = std::int64_t(0);
    e[std::string(platform::kCGWindowIsOnscreen)] = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

namespace {

// The window's fields that the X11 list gives; privacy and popups are the caller's.
std::optional<platform::BrowserWindow> browserWindowOf(X11Window window,
                                                       const std::optional<AtspiApplication>& application) {
  if (!application) return std::nullopt;  // a process off the accessibility bus is no browser we read
  const std::optional<platform::BrowserFamily> browser = platform::browserFamilyOf(application->name);
  if (!browser) return std::nullopt;
  platform::BrowserWindow w;
  w.id = window.id;
  w.pid = application->pid;
  w.browser = *browser;
  w.application = application->name;
  w.title = std::move(window.title);
  const X11Rect& f = window.frame;
  w.frame = {double(f.x), double(f.y), double(f.width), double(f.height)};
  return w;
}

}  // namespace

Expected<std::vector<platform::BrowserWindow>, Error> LinuxDesktop::list() {
  std::vector<platform::BrowserWindow> out;
  for (Listed& l : listWindows(/*readPrivacy=*/true)) {
    std::optional<platform::BrowserWindow> w = browserWindowOf(std::move(l.window), l.application);
    if (!w) continue;
    w->isPrivate = l.isPrivate;
    w->popupShown = l.popupShown;
    out.push_back(std::move(*w));
  }
  return out;
}

std::optional<platform::BrowserWindow> LinuxDesktop::describe(platform::WindowId id) {
  for (Listed& l : listWindows())
    if (l.window.id == id) return browserWindowOf(std::move(l.window), l.application);
  return std::nullopt;
}

platform::PageReading LinuxDesktop::read(const platform::BrowserWindow& window) {
  return readPage(window, /*withText=*/true);
}

platform::PageReading LinuxDesktop::readWithoutText(const platform::BrowserWindow& window) {
  return readPage(window, /*withText=*/false);
}

platform::PageReading LinuxDesktop::readPage(const platform::BrowserWindow& window, bool withText) {
  using platform::PageUnreadable;
  if (!x11_->onScreenWindow(window.id)) return Unexpected(PageUnreadable::windowGone);
  const platform::Logger logger = platform::appLogger(platform::pageLogCategory(window.browser));
  const X11Rect wanted{int32_t(window.frame.x), int32_t(window.frame.y), int32_t(window.frame.width),
                       int32_t(window.frame.height)};
  const std::string expectedTitle = platform::normalizeTitle(window.title.value_or(""));
  std::lock_guard lock(AtspiReader::mutex());
  // Signals queued since the last pass go now, so they never pile up.
  AtspiReader::drainEvents();
  std::optional<AtspiApplication> app = AtspiReader::applicationForPid(window.pid);
  if (!app) return Unexpected(PageUnreadable::browserNotReadable);
  // Chromium fills its window trees only once some client asked for its attributes.
  AtspiReader::touch(app->app);
  for (const AtspiRef& frame : AtspiReader::frames(app->app)) {
    // A private window is never read, nor matched against another window's place.
    if (isPrivateWindowName(AtspiReader::name(frame))) continue;
    const std::optional<X11Rect> extents = AtspiReader::screenExtents(frame);
    if (!extents) {
      // The matching's log line as it has always read (the code: "cannot complete").
      if (!withText) logger.error("Failed to copy attribute value to axFrameValue. Error code: %d", -25204);
      continue;
    }
    const std::optional<AtspiRef> document = AtspiReader::activeDocument(frame);
    platform::Page page;
    if (document) {
      AtspiDocumentInfo info = AtspiReader::documentInfo(*document);
      // A document counts once it has an address; Firefox's pages go by their description,
      // Chromium's by their name.
      if (!info.url.empty()) {
        page.address = std::move(info.url);
        page.title = window.browser == platform::BrowserFamily::chromium ? std::move(info.name)
                                                                         : std::move(info.description);
      }
    }
    const std::string title = platform::normalizeTitle(page.title);
    if (!withText) logger.log("AXTitle: %s, SCTitle: %s", title, expectedTitle);
    if (!(title.empty() || platform::sameTitle(title, expectedTitle)) || !(*extents == wanted)) continue;
    if (withText && document) {
      for (std::string& run :
           AtspiReader::textRuns(*document, std::chrono::steady_clock::now() + kPageTextBudget))
        if (!run.empty()) page.textRuns.push_back(std::move(run));
    }
    return page;
  }
  return Unexpected(PageUnreadable::noMatchingFrame);
}

platform::WindowPicture LinuxDesktop::capture(const platform::BrowserWindow& window,
                                              std::chrono::steady_clock::time_point) {
  std::optional<X11Image> img = x11_->captureWindow(window.id);
  if (!img) {
    return Unexpected(x11_->onScreenWindow(window.id) ? platform::CaptureFailure::refused
                                                      : platform::CaptureFailure::gone);
  }
  auto image = std::make_shared<platform::Image>();
  image->width = static_cast<size_t>(img->width);
  image->height = static_cast<size_t>(img->height);
  image->rgba = std::move(img->rgba);
  return std::shared_ptr<const platform::Image>(std::move(image));
}

void LinuxDesktop::addTo(platform::Platform& platform) {
  platform.browserWindows = this;
  platform.pages = this;
  platform.windowCapture = this;
  platform.screenCapture = this;
  platform.windowList = this;
}

bool displayAvailable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  return X11Desktop::open(display, nullptr) != nullptr;
}

}  // namespace lumaret::linuxdesk

#include "platform/linux/wayland_pages.h"

#include <cstdlib>

#include "platform/linux/atspi_reader.h"
#include "platform/linux/linux_desktop.h"
#include "platform/log.h"
#include "platform/titles.h"

namespace lumaret::linuxdesk {

using platform::BrowserWindow;
using platform::PageUnreadable;

namespace {

constexpr std::chrono::milliseconds kAtspiCallTimeout{1000};

// The frames of a browser's process, with their facts read once.
struct Frames {
  std::vector<AtspiRef> refs;
  std::vector<WaylandFrame> facts;
};

Frames framesOf(const AtspiRef& app) {
  Frames out;
  for (AtspiRef& f : AtspiReader::frames(app)) {
    WaylandFrame frame;
    frame.name = AtspiReader::name(f);
    if (std::optional<X11Rect> extents = AtspiReader::screenExtents(f)) {
      frame.width = extents->width;
      frame.height = extents->height;
    }
    out.facts.push_back(std::move(frame));
    out.refs.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::string browserNameForAppId(std::string_view appId) {
  const std::string c = platform::lowercasedApplicationName(appId);
  if (c == "chromium" || c == "chromium-browser") return "Chromium";
  if (c == "google-chrome") return "Google Chrome";
  if (c == "firefox" || c == "firefox-esr") return "Firefox";
  return "";
}

std::optional<std::size_t> frameOfWindow(const std::vector<WaylandFrame>& frames,
                                         const std::string& application, std::string_view title,
                                         std::int32_t width, std::int32_t height, bool exact) {
  const std::string wanted = platform::normalizeTitle(title);
  std::optional<std::size_t> match;
  long best = -1;
  bool tie = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const WaylandFrame& f = frames[i];
    if (!platform::sameTitle(platform::normalizeTitle(titleWithoutBrowserSuffix(f.name, application)),
                             wanted))
      continue;
    const long distance = std::labs(long(f.width) - width) + std::labs(long(f.height) - height);
    if (exact && distance != 0) continue;
    if (best >= 0 && distance > best) continue;
    tie = best == distance;
    best = distance;
    match = i;
  }
  if (!match || tie || isPrivateWindowName(frames[*match].name)) return std::nullopt;
  return match;
}

bool isPrivateWaylandWindow(const std::string& title, const std::string& application,
                            const std::vector<WaylandFrame>& frames, std::int32_t width, std::int32_t height,
                            bool exact) {
  if (isPrivateWindowName(title)) return true;
  const std::string wanted = platform::normalizeTitle(titleWithoutBrowserSuffix(title, application));
  for (const WaylandFrame& f : frames) {
    if (!isPrivateWindowName(f.name)) continue;
    if (exact && f.width == width && f.height == height) return true;
    std::string name = f.name;
    constexpr std::string_view mark = " (Incognito)";
    if (name.size() >= mark.size() && name.compare(name.size() - mark.size(), mark.size(), mark) == 0)
      name.resize(name.size() - mark.size());
    if (platform::sameTitle(platform::normalizeTitle(titleWithoutBrowserSuffix(name, application)), wanted))
      return true;
  }
  return false;
}

WaylandPages::WaylandPages() { AtspiReader::initialize(kAtspiCallTimeout, nullptr); }

std::vector<BrowserWindow> WaylandPages::identify(std::vector<CompositorWindow> windows) {
  std::vector<BrowserWindow> out;
  std::map<platform::WindowId, Size> buffers;
  {
    std::lock_guard atspi(AtspiReader::mutex());
    AtspiReader::drainEvents();
    std::vector<AtspiApplication> apps = AtspiReader::applications();
    std::map<std::int32_t, std::vector<WaylandFrame>> frames;  // by process, read once per pass
    for (CompositorWindow& w : windows) {
      const AtspiApplication* app = nullptr;
      for (const AtspiApplication& a : apps)
        if (w.window.pid > 0 && a.pid == w.window.pid) app = &a;
      const std::string name = app ? app->name : browserNameForAppId(w.appId);
      const std::optional<platform::BrowserFamily> family = platform::browserFamilyOf(name);
      if (!family) continue;
      BrowserWindow b = std::move(w.window);
      b.browser = *family;
      b.application = name;
      if (!w.title.empty()) b.title = titleWithoutBrowserSuffix(w.title, name);
      b.isPrivate = isPrivateWindowName(w.title);
      if (app && !b.isPrivate) {
        auto f = frames.find(app->pid);
        if (f == frames.end()) f = frames.emplace(app->pid, framesOf(app->app).facts).first;
        b.isPrivate =
            isPrivateWaylandWindow(w.title, name, f->second, w.bufferWidth, w.bufferHeight, w.exactBuffer);
      }
      buffers[b.id] = {w.bufferWidth, w.bufferHeight, w.exactBuffer};
      out.push_back(std::move(b));
    }
    // AT-SPI objects are released under the lock too.
    apps.clear();
  }
  std::lock_guard lock(mutex_);
  buffers_ = std::move(buffers);
  return out;
}

std::optional<WaylandPages::Size> WaylandPages::bufferOf(platform::WindowId id) {
  std::lock_guard lock(mutex_);
  auto it = buffers_.find(id);
  if (it == buffers_.end()) return std::nullopt;
  return it->second;
}

platform::PageReading WaylandPages::read(const BrowserWindow& window) { return readPage(window, true); }

platform::PageReading WaylandPages::readWithoutText(const BrowserWindow& window) {
  return readPage(window, false);
}

platform::PageReading WaylandPages::readPage(const BrowserWindow& window, bool withText) {
  const std::optional<Size> buffer = bufferOf(window.id);
  if (!buffer) return Unexpected(PageUnreadable::windowGone);
  const std::string title = platform::normalizeTitle(window.title.value_or(""));
  std::lock_guard atspi(AtspiReader::mutex());
  // Signals queued since the last pass go now, so they never pile up.
  AtspiReader::drainEvents();
  std::optional<AtspiApplication> app = AtspiReader::applicationForPid(window.pid);
  if (!app) return Unexpected(PageUnreadable::browserNotReadable);
  // Chromium fills its window trees only once some client asked for its attributes.
  AtspiReader::touch(app->app);
  Frames frames = framesOf(app->app);
  std::optional<std::size_t> match =
      frameOfWindow(frames.facts, app->name, title, buffer->width, buffer->height, buffer->exact);
  if (!match) {
    if (withText) return Unexpected(PageUnreadable::noMatchingFrame);  // said by the reading before
    // Sizes say nothing private, and they tell why a frame of the right title was not taken.
    std::string sizes;
    for (const WaylandFrame& f : frames.facts)
      sizes += (sizes.empty() ? "" : ", ") + std::to_string(f.width) + "x" + std::to_string(f.height);
    platform::appLogger(platform::pageLogCategory(window.browser))
        .log("No single accessible frame is the window of %dx%d; the process has frames of %{public}s",
             buffer->width, buffer->height, sizes);
    return Unexpected(PageUnreadable::noMatchingFrame);
  }
  std::optional<AtspiRef> document = AtspiReader::activeDocument(frames.refs[*match]);
  platform::Page page;
  if (!document) return page;
  AtspiDocumentInfo info = AtspiReader::documentInfo(*document);
  // As on X11: a document counts once it has an address; Firefox's pages go by their
  // description, Chromium's by their name.
  if (!info.url.empty()) {
    page.address = std::move(info.url);
    page.title = window.browser == platform::BrowserFamily::chromium ? std::move(info.name)
                                                                     : std::move(info.description);
  }
  const std::string documentTitle = platform::normalizeTitle(page.title);
  if (!documentTitle.empty() && !platform::sameTitle(documentTitle, title))
    return Unexpected(PageUnreadable::noMatchingFrame);
  if (withText) {
    for (std::string& run :
         AtspiReader::textRuns(*document, std::chrono::steady_clock::now() + kPageTextBudget))
      if (!run.empty()) page.textRuns.push_back(std::move(run));
  }
  return page;
}

}  // namespace lumaret::linuxdesk

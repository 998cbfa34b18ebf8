#include "platform/gnome/gnome_desktop.h"

#include "platform/linux/atspi_reader.h"
#include "platform/linux/linux_desktop.h"
#include "platform/titles.h"

namespace lumaret::gnome {

using linuxdesk::AtspiReader;
using linuxdesk::AtspiRef;
using platform::BrowserWindow;

namespace {

constexpr std::chrono::milliseconds kAtspiCallTimeout{1000};
// How long the text of one page may be read.
constexpr std::chrono::milliseconds kTextTime{2000};

platform::Error shellError(const ShellError& e) { return platform::Error{"lumaret.gnome", 1, e.message}; }

// A frame of the browser's process, as AT-SPI gives it on Wayland.
struct Frame {
  AtspiRef frame;
  std::string title;  // without the browser's name
  int32_t width = 0;
  int32_t height = 0;
  bool isPrivate = false;
};

std::vector<Frame> framesOf(const linuxdesk::AtspiApplication& app) {
  std::vector<Frame> out;
  for (AtspiRef& f : AtspiReader::frames(app.app)) {
    Frame frame;
    const std::string name = AtspiReader::name(f);
    frame.isPrivate = linuxdesk::isPrivateWindowName(name);
    frame.title = linuxdesk::titleWithoutBrowserSuffix(name, app.name);
    if (auto extents = AtspiReader::screenExtents(f)) {
      frame.width = extents->width;
      frame.height = extents->height;
    }
    frame.frame = std::move(f);
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace

std::string browserNameForClass(const std::string& wmClass) {
  const std::string c = platform::lowercasedApplicationName(wmClass);
  if (c == "chromium" || c == "chromium-browser") return "Chromium";
  if (c == "google-chrome") return "Google Chrome";
  if (c == "firefox" || c == "firefox-esr") return "Firefox";
  return "";
}

GnomeDesktop::GnomeDesktop(std::shared_ptr<ShellExtension> extension, PixelFormat format)
    : extension_(std::move(extension)), format_(format) {
  AtspiReader::initialize(kAtspiCallTimeout, nullptr);
}

void GnomeDesktop::addTo(platform::Platform& platform) {
  platform.browserWindows = this;
  platform.pages = this;
  platform.windowCapture = this;
}

std::optional<GnomeDesktop::Known> GnomeDesktop::known(platform::WindowId id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<ShellRect> GnomeDesktop::bufferOf(platform::WindowId id) {
  std::optional<Known> k = known(id);
  if (!k) return std::nullopt;
  return k->buffer;
}

Expected<std::vector<BrowserWindow>, platform::Error> GnomeDesktop::list() {
  ShellResult<std::vector<ShellWindow>> listed = extension_->list();
  if (auto* e = std::get_if<ShellError>(&listed)) return Unexpected(shellError(*e));
  std::vector<ShellWindow>& windows = std::get<std::vector<ShellWindow>>(listed);

  std::vector<BrowserWindow> out;
  std::lock_guard atspi(AtspiReader::mutex());
  AtspiReader::drainEvents();
  std::vector<linuxdesk::AtspiApplication> apps = AtspiReader::applications();
  std::map<int32_t, std::vector<Frame>> frames;  // by process, read once per pass
  std::map<platform::WindowId, Known> seen;
  for (const ShellWindow& w : windows) {
    const linuxdesk::AtspiApplication* app = nullptr;
    for (const auto& a : apps)
      if (w.pid > 0 && a.pid == w.pid) app = &a;
    const std::string name = app ? app->name : browserNameForClass(w.wmClass);
    std::optional<platform::BrowserFamily> family = platform::browserFamilyOf(name);
    if (!family) continue;
    BrowserWindow b;
    {
      std::lock_guard lock(mutex_);
      auto [it, added] = ids_.emplace(w.id, next_);
      if (added) ++next_;
      b.id = it->second;
    }
    b.pid = w.pid;
    b.browser = *family;
    b.application = name;
    if (!w.title.empty()) b.title = linuxdesk::titleWithoutBrowserSuffix(w.title, name);
    b.frame = {double(w.frame.x), double(w.frame.y), double(w.frame.width), double(w.frame.height)};
    b.minimised = w.minimised;
    b.onCurrentWorkspace = w.onCurrentWorkspace;
    // Private by its title (Firefox), or by a private frame of its process that has its size
    // (Chromium names only the frame): with no way to tell the frames apart, private.
    b.isPrivate = linuxdesk::isPrivateWindowName(w.title);
    if (app && !b.isPrivate) {
      auto f = frames.find(app->pid);
      if (f == frames.end()) f = frames.emplace(app->pid, framesOf(*app)).first;
      for (const Frame& frame : f->second)
        b.isPrivate = b.isPrivate ||
                      (frame.isPrivate && frame.width == w.buffer.width && frame.height == w.buffer.height);
    }
    seen[b.id] = {w.id, w.buffer};
    out.push_back(std::move(b));
  }
  frames.clear();
  apps.clear();
  std::lock_guard lock(mutex_);
  windows_ = std::move(seen);
  return out;
}

platform::PageReading GnomeDesktop::read(const BrowserWindow& window) {
  std::optional<Known> k = known(window.id);
  std::lock_guard atspi(AtspiReader::mutex());
  AtspiReader::drainEvents();
  std::optional<linuxdesk::AtspiApplication> app = AtspiReader::applicationForPid(window.pid);
  if (!app) return Unexpected(platform::PageUnreadable::browserNotReadable);
  AtspiReader::touch(app->app);
  const std::string title = platform::normalizeTitle(window.title.value_or(""));
  std::vector<Frame> frames = framesOf(*app);
  const Frame* match = nullptr;
  int matches = 0;
  for (const Frame& f : frames) {
    if (!platform::sameTitle(platform::normalizeTitle(f.title), title)) continue;
    if (k && (f.width != k->buffer.width || f.height != k->buffer.height)) continue;
    match = &f;
    ++matches;
  }
  if (matches != 1 || match->isPrivate) return Unexpected(platform::PageUnreadable::noMatchingFrame);
  std::optional<AtspiRef> doc = AtspiReader::activeDocument(match->frame);
  if (!doc) return platform::Page{};
  linuxdesk::AtspiDocumentInfo info = AtspiReader::documentInfo(*doc);
  const std::string docTitle = platform::normalizeTitle(info.name);
  if (!docTitle.empty() && !platform::sameTitle(docTitle, title))
    return Unexpected(platform::PageUnreadable::noMatchingFrame);
  platform::Page page;
  page.address = info.url;
  page.title = info.name;
  page.textRuns = AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() + kTextTime);
  return page;
}

platform::WindowPicture GnomeDesktop::capture(const BrowserWindow& window,
                                              std::chrono::steady_clock::time_point deadline) {
  std::optional<Known> k = known(window.id);
  if (!k) return Unexpected(platform::CaptureFailure::gone);
  ShellResult<ShellImage> picture = extension_->capture(k->shellId, format_, deadline);
  if (auto* e = std::get_if<ShellError>(&picture)) {
    switch (e->failure) {
      case ShellFailure::refused:
      case ShellFailure::unavailable:
        return Unexpected(platform::CaptureFailure::refused);
      case ShellFailure::gone:
        return Unexpected(platform::CaptureFailure::gone);
      case ShellFailure::timeout:
      case ShellFailure::failed:
        return Unexpected(platform::CaptureFailure::stale);
    }
  }
  ShellImage& shot = std::get<ShellImage>(picture);
  auto image = std::make_shared<platform::Image>();
  image->width = static_cast<size_t>(shot.width);
  image->height = static_cast<size_t>(shot.height);
  image->rgba = std::move(shot.rgba);
  return std::shared_ptr<const platform::Image>(std::move(image));
}

}  // namespace lumaret::gnome

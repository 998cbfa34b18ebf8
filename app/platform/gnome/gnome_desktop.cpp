#include "platform/gnome/gnome_desktop.h"

namespace lumaret::gnome {

using platform::BrowserWindow;

namespace {

platform::Error shellError(const ShellError& e) { return platform::Error{"lumaret.gnome", 1, e.message}; }

}  // namespace

GnomeDesktop::GnomeDesktop(std::shared_ptr<ShellExtension> extension, PixelFormat format)
    : extension_(std::move(extension)), format_(format) {}

void GnomeDesktop::addTo(platform::Platform& platform) {
  platform.browserWindows = this;
  platform.pages = &pages_;
  platform.windowCapture = this;
}

std::optional<uint64_t> GnomeDesktop::shellId(platform::WindowId id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

Expected<std::vector<BrowserWindow>, platform::Error> GnomeDesktop::list() {
  ShellResult<std::vector<ShellWindow>> listed = extension_->list();
  if (auto* e = std::get_if<ShellError>(&listed)) return Unexpected(shellError(*e));
  std::vector<linuxdesk::CompositorWindow> windows;
  std::map<platform::WindowId, uint64_t> seen;
  {
    std::lock_guard lock(mutex_);
    for (const ShellWindow& w : std::get<std::vector<ShellWindow>>(listed)) {
      linuxdesk::CompositorWindow c;
      auto [it, added] = ids_.emplace(w.id, next_);
      if (added) ++next_;
      c.window.id = it->second;
      c.window.pid = w.pid;
      c.window.frame = {double(w.frame.x), double(w.frame.y), double(w.frame.width), double(w.frame.height)};
      c.window.minimised = w.minimised;
      c.window.onCurrentWorkspace = w.onCurrentWorkspace;
      c.title = w.title;
      c.appId = w.wmClass;
      c.bufferWidth = w.buffer.width;
      c.bufferHeight = w.buffer.height;
      seen[c.window.id] = w.id;
      windows.push_back(std::move(c));
    }
  }
  std::vector<BrowserWindow> out = pages_.identify(std::move(windows));
  std::lock_guard lock(mutex_);
  windows_ = std::move(seen);
  return out;
}

platform::WindowPicture GnomeDesktop::capture(const BrowserWindow& window,
                                              std::chrono::steady_clock::time_point deadline) {
  std::optional<uint64_t> id = shellId(window.id);
  if (!id) return Unexpected(platform::CaptureFailure::gone);
  ShellResult<ShellImage> picture = extension_->capture(*id, format_, deadline);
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

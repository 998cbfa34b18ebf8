// X11 side of the Linux desktop: the window manager's client list (EWMH) and the pixels of one
// window through XComposite, so that a covered window still yields its own content.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::linuxdesk {

struct X11Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const X11Rect&) const = default;
};

// One client window as the window manager lists it.
struct X11Window {
  uint32_t id = 0;
  std::string title;  // _NET_WM_NAME (UTF-8), else WM_NAME; as the client set it
  X11Rect frame;      // the client area, in root (screen) coordinates
  int32_t pid = -1;   // _NET_WM_PID, -1 when the client did not set it
};

// 8-bit RGBA, rows top to bottom, no padding; alpha is always 255.
struct X11Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
};

// One connection to an X server. Thread-safe as far as xcb is; every query asks the server
// afresh, nothing about windows is cached.
//
// Opening redirects the root's children into off-screen storage (automatic mode: the server
// still paints the screen), which is what lets captureWindow read a window's own content when
// other windows cover it. The redirection lasts as long as the connection.
class X11Desktop {
 public:
  // `display` as in $DISPLAY; empty means $DISPLAY. Nothing when the server cannot be reached
  // or lacks the Composite extension; `error` then says why.
  static std::unique_ptr<X11Desktop> open(const std::string& display, std::string* error);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Client windows that are on screen (mapped, not minimised, not entirely off the screen),
  // front to back. Empty when the window manager publishes no client list.
  std::vector<X11Window> listOnScreenWindows();

  // The popups on screen now (menus, drop-downs, prompts: windows the window manager does not
  // manage), where they lie and whose they are; tooltips and notifications left out.
  struct Popup {
    X11Rect frame;
    int32_t pid = -1;
  };
  std::vector<Popup> listPopups();

  // The window's current description, when it is (still) on screen.
  std::optional<X11Window> onScreenWindow(uint32_t id);

  // The window's pixels at its own size; nothing when it is gone, unmapped or not readable.
  std::optional<X11Image> captureWindow(uint32_t id);

  struct Impl;

 private:
  explicit X11Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaret::linuxdesk

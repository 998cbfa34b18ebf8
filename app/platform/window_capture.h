#pragma once
// The pixels of one browser window: its own content at its own size, whatever covers it where
// the desktop allows. One family of the desktop seam (see browser_windows.h).
//
// Contract for a backend:
// - `capture(window, deadline)` takes one picture of the window now, for a window as
//   `BrowserWindows::list()` gave it (by its id), and returns by `deadline` whatever the
//   desktop does: a capture that has not come by then is given up (`stale`).
// - The picture is 8-bit RGBA, rows top to bottom, no padding, alpha 255; the window's content
//   without shadows or decorations the desktop adds around it.
// - A desktop that can tell it hands out old pixels (a covered or minimised window that stopped
//   drawing) answers `stale` rather than the old picture.
// - Callable from the capture task; it may block until the deadline.
#include <chrono>
#include <memory>

#include "browser_windows.h"
#include "expected.h"
#include "image.h"
#include "platform.h"

namespace lumaret::platform {

// Why a window gave no picture.
enum class CaptureFailure {
  refused,  // the desktop does not let this process capture the window
  stale,    // no fresh picture by the deadline, or the desktop would give old pixels
  gone,     // the window is not there (any more)
};

// Never a null image.
using WindowPicture = Expected<std::shared_ptr<const Image>, CaptureFailure>;

class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  virtual WindowPicture capture(const BrowserWindow& window,
                                std::chrono::steady_clock::time_point deadline) = 0;
};

inline WindowCapture& windowCapture() { return detail::family(&Platform::windowCapture, "WindowCapture"); }

}  // namespace lumaret::platform

// AT-SPI side of the Linux desktop: browser applications, their frames and the page that a frame
// shows, read through libatspi with a bound on every call.
//
// Threading: libatspi is not thread-safe. Every function here must run on one thread at a time
// (the capture task). Its D-Bus traffic is attached to a private main context that only
// `drainEvents` runs, so a GLib loop elsewhere in the process never touches libatspi's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11_desktop.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the library's own name
typedef struct _AtspiAccessible AtspiAccessible;

namespace lumaret::linuxdesk {

// How long reading one page's text may take before the runs read so far are used.
inline constexpr std::chrono::seconds kPageTextBudget{5};

// Owning reference to an AT-SPI object; valid only for the work at hand (never kept between
// capture passes, since a held object can report stale values).
class AtspiRef {
 public:
  AtspiRef() = default;
  explicit AtspiRef(AtspiAccessible* adopted) : obj_(adopted) {}
  AtspiRef(const AtspiRef& other);
  AtspiRef& operator=(const AtspiRef& other);
  AtspiRef(AtspiRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  AtspiRef& operator=(AtspiRef&& other) noexcept;
  ~AtspiRef();
  AtspiAccessible* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  AtspiAccessible* obj_ = nullptr;
};

struct AtspiApplication {
  AtspiRef app;
  int32_t pid = -1;
  std::string name;  // "Chromium", "Firefox"
};

struct AtspiDocumentInfo {
  std::string name;  // the page title
  std::string description;
  std::string url;  // DocURL (Firefox) or URI (Chromium); empty when neither
};

// Whether a browser window's name (its X11 title or its AT-SPI frame's name) marks it private:
// Firefox ends it with "Mozilla Firefox Private Browsing", Chromium and Chrome end the frame's
// name (only that) with "(Incognito)". English builds; other languages translate both.
bool isPrivateWindowName(std::string_view name);

class AtspiReader {
 public:
  // Held around every use of libatspi (and around releasing AtspiRefs) by callers that may run
  // on more than one thread. Recursive: releasing a handle may happen while it is held.
  static std::recursive_mutex& mutex();

  // Connects to the accessibility bus. False when there is none; later calls then find nothing.
  static bool initialize(std::chrono::milliseconds callTimeout, std::string* error);
  static bool initialized();

  // Runs what libatspi has queued (cache updates, signals), so that nothing piles up.
  static void drainEvents();

  static std::vector<AtspiApplication> applications();
  static std::optional<AtspiApplication> applicationForPid(int32_t pid);

  // Asks the application for its attributes once: Chromium fills its window trees only after
  // some client did.
  static void touch(const AtspiRef& app);

  // The application's children of role FRAME, in index order.
  static std::vector<AtspiRef> frames(const AtspiRef& app);
  static std::optional<X11Rect> screenExtents(const AtspiRef& obj);
  static std::string name(const AtspiRef& obj);

  // The top document on show in a frame: the first showing DOCUMENT_WEB in document order
  // (documents of frames inside the page come after their parent).
  static std::optional<AtspiRef> activeDocument(const AtspiRef& frame);
  static AtspiDocumentInfo documentInfo(const AtspiRef& doc);

  // Whether a drop-down is open in the frame: a focused combo box or entry that is expanded, as
  // the address bar is while its suggestions show (drawn inside the window, not as a popup of
  // its own). One Collection request.
  static bool hasOpenDropDown(const AtspiRef& frame);

  // What Chromium draws over the page inside its window, as children of the window's frame
  // beside its root view: the address bar's suggestions (a frame embedding a page of their
  // own), or a prompt (a permission request, a bubble such as "Bookmark added": an alert or a
  // dialog on show). The find bar, a frame embedding nothing, is neither: it may stay open
  // while the page is read. A few requests; the frame's page is not walked.
  struct FramePopup {
    enum class Kind { none, suggestions, prompt } kind = Kind::none;
    std::string name;  // the prompt's, to tell one standing prompt from the next
  };
  static FramePopup popupInFrame(const AtspiRef& frame);

  // The text runs of a subtree in document order: each node's text split where embedded objects
  // stand, each embedded object's runs taking its place. Stops when `deadline` passes and returns
  // what it has.
  static std::vector<std::string> textRuns(const AtspiRef& root,
                                           std::chrono::steady_clock::time_point deadline);
};

}  // namespace lumaret::linuxdesk

// KDE Plasma's compositor over the session bus: its window list, read by a KWin script that
// reports back to this process, and one window's own pixels from its screenshot interface.
//
// Threading: one object per process; calls are serialised inside (the bus connection is one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the library's own name
typedef struct sd_bus sd_bus;

namespace lumaret::kwin {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Window {
  std::string uuid;  // KWin's internalId, "{...}"
  std::int32_t pid = 0;
  std::string caption;
  std::string resourceClass;  // "chromium", "firefox-esr"
  Rect frame;                 // the window with its decoration, without shadows
  Rect buffer;                // the client's surface: client-side shadows included
  bool minimised = false;
  bool onCurrentDesktop = true;
  bool normal = true;  // not a dock, popup, menu or the desktop
  int stacking = 0;    // larger is nearer the top
};

// What a capture gave: pixels, cropped from the window's buffer to its frame, as RGBA rows.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class CaptureError {
  refused,  // KWin does not grant this executable the screenshot interface
  gone,     // no such window
  timedOut,
  failed,  // anything else (bad reply, unknown pixel format, bus trouble)
};

using CaptureResult = std::variant<Picture, CaptureError>;

// The KWin script that lists the windows and reports them to `service` at `objectPath` as one
// JSON text, for pass `pass`. Public for its unit test (the script's text is parsed by KWin's
// JavaScript engine alone).
std::string listingScript(std::string_view service, std::string_view objectPath, std::uint64_t pass);

// Parses what the listing script reported; nothing when it is not the script's JSON.
std::optional<std::vector<Window>> parseReport(std::string_view json);

// Crops a raw capture (`format` is KWin's QImage format number: 4, 5, 6 for B,G,R,A bytes; 16,
// 17, 18 for R,G,B,A) of `buffer` to `frame`, both in the same coordinates; alpha made opaque.
// Nothing when the format is unknown or the data too short.
std::optional<Picture> cropToFrame(const std::uint8_t* data, std::size_t size, int width, int height,
                                   int stride, std::uint32_t format, const Rect& buffer, const Rect& frame);

class Session {
 public:
  // Connects to the session bus; nothing (with the reason) when it or KWin is not there.
  static std::unique_ptr<Session> open(std::string* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // All windows KWin manages, top first; an error text when the script gave no report by
  // `deadline`.
  std::variant<std::vector<Window>, std::string> windows(std::chrono::steady_clock::time_point deadline);

  // One window's pixels now, cropped from buffer to frame; given up at `deadline`.
  CaptureResult capture(const Window& window, std::chrono::steady_clock::time_point deadline);

  // The error KWin gave for the last refused or failed capture, for the log.
  std::string lastError() const;

 private:
  explicit Session(sd_bus* bus);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether KWin's window-manager name is on the session bus now.
bool kwinRunning();

}  // namespace lumaret::kwin

// Lumaret's GNOME Shell extension as the application reaches it: the session's windows and the
// pixels of one window, over the session bus. The extension answers only this program's own
// executable; every other caller gets an access-denied error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the library's own name
typedef struct _GDBusConnection GDBusConnection;

namespace lumaret::gnome {

inline constexpr const char* kShellBusName = "app.lumaret.Lumaret.Shell";
inline constexpr const char* kExtensionUuid = "lumaret@lumaret.app";

struct ShellRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ShellRect&) const = default;
};

// One normal window as the shell knows it.
struct ShellWindow {
  uint64_t id = 0;
  int32_t pid = 0;
  std::string title;    // as the client set it ("Page - Chromium")
  std::string wmClass;  // "chromium", "firefox-esr"
  std::string appId;
  ShellRect frame;   // the window without its client-side shadow, in stage coordinates
  ShellRect buffer;  // the client's whole buffer
  bool minimised = false;
  bool onCurrentWorkspace = true;
};

// 8-bit RGBA, rows top to bottom, no padding, alpha 255.
struct ShellImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
};

// How the pixels cross the bus: raw rows (bigger, no decoding) or PNG (the shell encodes it
// anyway, smaller on the bus, decoded here).
enum class PixelFormat { raw, png };

enum class ShellFailure {
  unavailable,  // no extension on the bus (not installed, disabled, or the shell is not GNOME)
  refused,      // the extension does not answer this program
  gone,         // no such window
  timeout,      // no answer by the deadline
  failed,       // anything else; see the message
};

struct ShellError {
  ShellFailure failure = ShellFailure::failed;
  std::string message;
};

template <class T>
using ShellResult = std::variant<T, ShellError>;

class ShellExtension {
 public:
  // A connection of its own to the session bus ($DBUS_SESSION_BUS_ADDRESS); nothing, with the
  // reason, when there is none.
  static std::unique_ptr<ShellExtension> connect(std::string* error);
  ~ShellExtension();
  ShellExtension(const ShellExtension&) = delete;
  ShellExtension& operator=(const ShellExtension&) = delete;

  // Whether the extension owns its name on the bus now.
  bool present();

  // The normal windows, front to back.
  ShellResult<std::vector<ShellWindow>> list(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // One picture of the window, cropped to its frame, kept fresh by the shell when it is covered
  // or minimised; `deadline` bounds the whole round trip.
  ShellResult<ShellImage> capture(uint64_t id, PixelFormat format,
                                  std::chrono::steady_clock::time_point deadline);

  // The capture as it crossed the bus (PNG bytes or raw rows), for measurements.
  struct Wire {
    std::size_t bytes = 0;
    bool keptFresh = false;
  };
  const Wire& lastWire() const { return wire_; }

 private:
  explicit ShellExtension(GDBusConnection* connection) : connection_(connection) {}
  GDBusConnection* connection_;
  Wire wire_;
};

// Decodes a PNG into RGBA with alpha 255; nothing when it is not a PNG.
std::optional<ShellImage> decodePng(const uint8_t* data, std::size_t size);

}  // namespace lumaret::gnome

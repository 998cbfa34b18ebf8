#pragma once
// The CoreGraphics window list: one map per window, keyed by the platform's key names.
// Every call reads a fresh list; nothing is cached.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "geometry.h"
#include "platform.h"

namespace lumaret::platform {

using CGWindowID = std::uint32_t;
inline constexpr CGWindowID kCGNullWindowID = 0;

enum CGWindowListOption : std::uint32_t {
  kCGWindowListOptionAll = 0,
  kCGWindowListOptionOnScreenOnly = 1u << 0,
  kCGWindowListOptionOnScreenAboveWindow = 1u << 1,
  kCGWindowListOptionOnScreenBelowWindow = 1u << 2,
  kCGWindowListOptionIncludingWindow = 1u << 3,
  kCGWindowListExcludeDesktopElements = 1u << 4,
};

// Keys of an entry. A key may be missing, and a value may be of an unexpected type.
inline constexpr std::string_view kCGWindowNumber = "kCGWindowNumber";          // number
inline constexpr std::string_view kCGWindowName = "kCGWindowName";              // text
inline constexpr std::string_view kCGWindowOwnerPID = "kCGWindowOwnerPID";      // number
inline constexpr std::string_view kCGWindowOwnerName = "kCGWindowOwnerName";    // text
inline constexpr std::string_view kCGWindowBounds = "kCGWindowBounds";          // rectangle
inline constexpr std::string_view kCGWindowLayer = "kCGWindowLayer";            // number
inline constexpr std::string_view kCGWindowIsOnscreen = "kCGWindowIsOnscreen";  // boolean

using CGWindowValue = std::variant<std::int64_t, double, bool, std::string, CGRect>;
using CGWindowInfo = std::map<std::string, CGWindowValue, std::less<>>;

class WindowList {
 public:
  virtual ~WindowList() = default;
  // CGWindowListCopyWindowInfo: the entries in front-to-back order, or nothing.
  virtual std::optional<std::vector<CGWindowInfo>> copyWindowInfo(CGWindowListOption option,
                                                                  CGWindowID relativeToWindow) = 0;
};

inline WindowList& windowList() { return detail::family(&Platform::windowList, "WindowList"); }

inline std::optional<std::vector<CGWindowInfo>> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                                           CGWindowID relativeToWindow) {
  return windowList().copyWindowInfo(option, relativeToWindow);
}

// The on-screen window-list entry of one window, read fresh at every call.
std::optional<CGWindowInfo> getWindowInfo(std::uint32_t windowNumber);

// Typed reads of one value, as Swift's `as? UInt32` etc.: nothing when the key is
// missing or the value does not fit the type exactly.
std::optional<std::uint32_t> windowInfoUInt32(const CGWindowInfo& entry, std::string_view key);
std::optional<std::int32_t> windowInfoInt32(const CGWindowInfo& entry, std::string_view key);
std::optional<std::string> windowInfoString(const CGWindowInfo& entry, std::string_view key);

}  // namespace lumaret::platform

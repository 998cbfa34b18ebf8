#include "window_list.h"

#include <cmath>
#include <limits>

namespace lumaret::platform {

namespace {
template <class Int>
std::optional<Int> readInteger(const CGWindowInfo& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (auto* number = std::get_if<std::int64_t>(&it->second)) {
    if (*number < std::numeric_limits<Int>::min() || *number > std::numeric_limits<Int>::max())
      return std::nullopt;
    return static_cast<Int>(*number);
  }
  if (auto* number = std::get_if<double>(&it->second)) {
    // A number with a fraction, or out of range, does not convert.
    if (!std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
    if (*number < double(std::numeric_limits<Int>::min()) ||
        *number > double(std::numeric_limits<Int>::max()))
      return std::nullopt;
    return static_cast<Int>(*number);
  }
  return std::nullopt;
}
}  // namespace

std::optional<CGWindowInfo> getWindowInfo(std::uint32_t windowNumber) {
  auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
  if (!list || list->empty()) return std::nullopt;
  for (CGWindowInfo& entry : *list) {
    auto number = windowInfoUInt32(entry, kCGWindowNumber);
    if (number && *number == windowNumber) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> windowInfoUInt32(const CGWindowInfo& entry, std::string_view key) {
  return readInteger<std::uint32_t>(entry, key);
}

std::optional<std::int32_t> windowInfoInt32(const CGWindowInfo& entry, std::string_view key) {
  return readInteger<std::int32_t>(entry, key);
}

std::optional<std::string> windowInfoString(const CGWindowInfo& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::nullopt;
}

}  // namespace lumaret::platform

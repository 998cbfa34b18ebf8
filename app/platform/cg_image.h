#pragma once
// A decoded bitmap (CGImage): 8-bit RGBA, rows top to bottom, no padding between rows.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumaret::platform {

struct CGImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

inline std::size_t CGImageGetWidth(const CGImage& image) { return image.width; }
inline std::size_t CGImageGetHeight(const CGImage& image) { return image.height; }

}  // namespace lumaret::platform

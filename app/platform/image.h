#pragma once
// A decoded bitmap: 8-bit RGBA, rows top to bottom, no padding between rows.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumaret::platform {

struct Image {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

}  // namespace lumaret::platform

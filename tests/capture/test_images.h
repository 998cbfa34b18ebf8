#pragma once
// Images with a chosen pHash, built from the DCT basis: each of the 49 hashed
// coefficients gets +A or -A according to its bit, every other coefficient but the DC
// term is 0, so the mean of the 63 low coefficients lies strictly between -A and +A.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/image_hash.h"

namespace lumaret::testing {

// A BGRA image of (32 * scaleX) x (32 * scaleY) pixels whose pHash is `hash` (bits of
// row 0 and column 0 are ignored: they are never set). Each of the 32 x 32 grey values
// fills a scaleX x scaleY block, so the area-averaged reduction gives it back exactly.
inline platform::PixelImage imageWithHash(uint64_t hash, uint32_t scaleX = 1, uint32_t scaleY = 1) {
  constexpr int n = 32;
  constexpr double amplitude = 40;
  const auto basis = [](int u, int x) {
    const double alpha = u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n);
    return alpha * std::cos((2 * x + 1) * u * std::numbers::pi / (2.0 * n));
  };
  double grey[n][n];
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double v = 128;
      for (int r = 1; r < 8; ++r) {
        for (int c = 1; c < 8; ++c) {
          const double sign = (hash >> (8 * r + c)) & 1 ? 1.0 : -1.0;
          v += sign * amplitude * basis(r, y) * basis(c, x);
        }
      }
      grey[y][x] = std::lround(std::fmin(255, std::fmax(0, v)));
    }
  }
  platform::PixelImage image;
  image.width = n * scaleX;
  image.height = n * scaleY;
  image.format = platform::PixelFormat::BGRA8;
  image.pixels.resize(size_t{image.width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const auto g = static_cast<uint8_t>(grey[y / scaleY][x / scaleX]);
      uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 4];
      p[0] = p[1] = p[2] = g;
      p[3] = 255;
    }
  }
  return image;
}

// The 49 bits a pHash can hold.
inline constexpr uint64_t kHashableBits = [] {
  uint64_t bits = 0;
  for (int r = 1; r < 8; ++r)
    for (int c = 1; c < 8; ++c) bits |= uint64_t{1} << (8 * r + c);
  return bits;
}();

// `hash` with its first `count` hashable bits flipped.
inline uint64_t flipBits(uint64_t hash, int count) {
  for (int bit = 0; bit < 64 && count > 0; ++bit) {
    if ((kHashableBits >> bit) & 1) {
      hash ^= uint64_t{1} << bit;
      --count;
    }
  }
  return hash;
}

}  // namespace lumaret::testing

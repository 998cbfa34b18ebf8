#pragma once
// A synthetic browser-window screenshot: a coloured header, paragraphs of anti-aliased
// glyph-like marks on white, a photograph-like block and a few framed boxes. Close
// enough to a real page for the PNG encoder and the hash to do representative work.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/image_hash.h"

namespace lumaret::bench {

// `scroll` shifts the text and the photograph up by that many pixels, as scrolling does.
inline platform::PixelImage syntheticPage(uint32_t width, uint32_t height, uint32_t seed = 1,
                                          uint32_t scroll = 0) {
  platform::PixelImage image;
  image.width = width;
  image.height = height;
  image.format = platform::PixelFormat::BGRA8;
  image.pixels.assign(size_t{width} * height * 4, 255);
  const auto put = [&](int64_t x, int64_t y, uint8_t b, uint8_t g, uint8_t r) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = &image.pixels[(size_t(y) * width + size_t(x)) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  };
  std::mt19937 rng(seed);

  // Glyphs: 64 marks of 18 x 28 with soft edges.
  constexpr int gw = 18, gh = 28;
  std::vector<std::vector<uint8_t>> glyphs(64, std::vector<uint8_t>(gw * gh, 0));
  for (auto& g : glyphs) {
    for (int stroke = 0; stroke < 3; ++stroke) {
      const int x0 = int(rng() % 12), y0 = int(rng() % 20);
      const int w = 3 + int(rng() % 8), h = 3 + int(rng() % 8);
      for (int y = y0; y < std::min(gh, y0 + h); ++y)
        for (int x = x0; x < std::min(gw, x0 + w); ++x) {
          const bool edge = x == x0 || y == y0 || x == x0 + w - 1 || y == y0 + h - 1;
          g[y * gw + x] = std::max<uint8_t>(g[y * gw + x], edge ? 110 : 230);
        }
    }
  }

  const int64_t header = 140;
  for (int64_t y = 0; y < header; ++y)
    for (int64_t x = 0; x < width; ++x) put(x, y, 170, 90, 40);

  // Paragraphs in a centred column, the photograph on the right of the column.
  const int64_t left = width / 8, right = width * 5 / 8;
  const int64_t lineHeight = 46;
  for (int64_t line = 0;; ++line) {
    const int64_t top = header + 40 + line * lineHeight - int64_t(scroll);
    if (top > int64_t(height)) break;
    if (line % 9 == 8) continue;  // paragraph gap
    int64_t x = left;
    while (x < right) {
      const int letters = 2 + int(rng() % 8);
      for (int l = 0; l < letters && x < right; ++l, x += gw + 2) {
        const auto& g = glyphs[rng() % glyphs.size()];
        if (top + gh < header) continue;
        for (int y = 0; y < gh; ++y)
          for (int gx = 0; gx < gw; ++gx) {
            const uint8_t ink = g[y * gw + gx];
            if (ink == 0 || top + y < header) continue;
            const auto v = static_cast<uint8_t>(255 - ink);
            put(x + gx, top + y, v, v, v);
          }
      }
      x += 14;
    }
  }

  const int64_t px = right + 60, py = header + 80 - int64_t(scroll), pw = width / 4, ph = height / 3;
  for (int64_t y = std::max(py, header); y < py + ph; ++y)
    for (int64_t x = px; x < px + pw; ++x) {
      const int n = int(rng() % 24);
      put(x, y, static_cast<uint8_t>((x * 3 + n) & 255), static_cast<uint8_t>((y * 2 + n) & 255),
          static_cast<uint8_t>((x + y + n) / 4 & 255));
    }

  for (int box = 0; box < 4; ++box) {
    const int64_t bx = px, by = py + ph + 60 + box * 120, bw = pw, bh = 90;
    for (int64_t y = by; y < by + bh; ++y)
      for (int64_t x = bx; x < bx + bw; ++x) {
        if (y < header) continue;
        const bool border = x - bx < 3 || bx + bw - x <= 3 || y - by < 3 || by + bh - y <= 3;
        if (border)
          put(x, y, 200, 200, 200);
        else
          put(x, y, 245, 240, 235);
      }
  }
  return image;
}

}  // namespace lumaret::bench

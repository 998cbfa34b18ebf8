#include "platform/image_hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "test_images.h"

namespace lumaret::platform {
namespace {

using testing::flipBits;
using testing::imageWithHash;
using testing::kHashableBits;

TEST(PerceptualHash, GivesTheBitsOfTheLowFrequencyCoefficients) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> hashes = {0, kHashableBits, 0x5555555555555555ull & kHashableBits, uint64_t{1} << 9,
                                  uint64_t{1} << 63};
  for (int i = 0; i < 20; ++i) hashes.push_back(rng() & kHashableBits);
  for (uint64_t hash : hashes) {
    SCOPED_TRACE(::testing::Message() << std::hex << hash);
    EXPECT_EQ(perceptualHash(imageWithHash(hash).view()), hash);
    // Block-scaled copies reduce to the same 32 x 32 grey image, at any aspect.
    EXPECT_EQ(perceptualHash(imageWithHash(hash, 3, 2).view()), hash);
  }
  // A full-size screenshot: 2880 x 1792 reduces by whole blocks of 90 x 56.
  const uint64_t big = rng() & kHashableBits;
  EXPECT_EQ(perceptualHash(imageWithHash(big, 90, 56).view()), big);
}

TEST(PerceptualHash, NeverSetsRowZeroOrColumnZeroAndHandlesOddSizes) {
  std::mt19937 rng(3);
  for (auto [w, h] : {std::pair{1u, 1u}, {7u, 3u}, {33u, 17u}, {31u, 300u}, {1000u, 1u}}) {
    PixelImage image{w, h, PixelFormat::RGB8, std::vector<uint8_t>(size_t{w} * h * 3)};
    for (auto& b : image.pixels) b = static_cast<uint8_t>(rng());
    const auto hash = perceptualHash(image.view());
    ASSERT_TRUE(hash.has_value()) << w << "x" << h;
    EXPECT_EQ(*hash & ~kHashableBits, 0u) << w << "x" << h;
  }
}

TEST(PerceptualHash, GreyIsThePlainMeanOfRedGreenAndBlue) {
  // Red holds one pattern and green another; their plain mean is a scaled copy of a grey
  // image holding their sum, and the hash does not change with scale. Luma weights
  // would mix the two patterns differently.
  const auto a = imageWithHash(0x0123456789abcdefull & kHashableBits);
  const auto b = imageWithHash(0xfedcba9876543210ull & kHashableBits);
  PixelImage mixed = a;
  PixelImage sum = a;
  for (size_t i = 0; i < a.pixels.size(); i += 4) {
    const int ga = a.pixels[i] / 2;
    const int gb = b.pixels[i] / 2;
    mixed.pixels[i + 2] = static_cast<uint8_t>(ga);  // red
    mixed.pixels[i + 1] = static_cast<uint8_t>(gb);  // green
    mixed.pixels[i + 0] = 0;                         // blue
    sum.pixels[i] = sum.pixels[i + 1] = sum.pixels[i + 2] = static_cast<uint8_t>(ga + gb);
  }
  EXPECT_EQ(perceptualHash(mixed.view()), perceptualHash(sum.view()));
  // The alpha channel plays no part.
  PixelImage translucent = mixed;
  for (size_t i = 3; i < translucent.pixels.size(); i += 4) translucent.pixels[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(perceptualHash(translucent.view()), perceptualHash(mixed.view()));
}

TEST(PerceptualHash, RefusesImagesWithoutPixels) {
  const uint8_t pixel[4] = {};
  EXPECT_FALSE(perceptualHash(PixelView{nullptr, 1, 1, 4, PixelFormat::BGRA8}));
  EXPECT_FALSE(perceptualHash(PixelView{pixel, 0, 1, 4, PixelFormat::BGRA8}));
  EXPECT_FALSE(perceptualHash(PixelView{pixel, 2, 1, 4, PixelFormat::BGRA8}));  // row too short
}

TEST(HashDistance, CountsDifferingBits) {
  EXPECT_EQ(hashDistance(0, 0), 0);
  EXPECT_EQ(hashDistance(0, ~uint64_t{0}), 64);
  EXPECT_EQ(hashDistance(0x0f, 0xf0), 8);
  EXPECT_EQ(hashDistance(kHashableBits, flipBits(kHashableBits, 9)), 9);
  EXPECT_EQ(kPHashSimilarityThreshold, 10);
}

// Rows of `view` as 8-bit RGBA, for comparison with what decodePng gives.
std::vector<uint8_t> asRgba(const PixelView& view, bool keepAlpha) {
  std::vector<uint8_t> out;
  const size_t bpp = bytesPerPixel(view.format);
  const bool bgr = view.format == PixelFormat::BGRA8 || view.format == PixelFormat::BGRX8;
  const bool alpha = view.format == PixelFormat::BGRA8 || view.format == PixelFormat::RGBA8;
  for (uint32_t y = 0; y < view.height; ++y) {
    for (uint32_t x = 0; x < view.width; ++x) {
      const uint8_t* p = view.pixels + y * view.bytesPerRow + x * bpp;
      out.push_back(bgr ? p[2] : p[0]);
      out.push_back(p[1]);
      out.push_back(bgr ? p[0] : p[2]);
      out.push_back(alpha && keepAlpha ? p[3] : 255);
    }
  }
  return out;
}

TEST(Png, RoundTripsEveryPixelFormatAndKeepsTheHash) {
  std::mt19937 rng(11);
  for (PixelFormat format :
       {PixelFormat::BGRA8, PixelFormat::RGBA8, PixelFormat::BGRX8, PixelFormat::RGBX8, PixelFormat::RGB8}) {
    for (bool opaque : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "format " << int(format) << " opaque " << opaque);
      const uint32_t w = 37, h = 23;
      const size_t stride = w * bytesPerPixel(format) + 5;  // padded rows
      std::vector<uint8_t> pixels(stride * h);
      for (auto& b : pixels) b = static_cast<uint8_t>(rng());
      const bool hasAlpha = format == PixelFormat::BGRA8 || format == PixelFormat::RGBA8;
      if (hasAlpha && opaque) {
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x) pixels[y * stride + x * 4 + 3] = 255;
      }
      const PixelView view{pixels.data(), w, h, stride, format};
      const auto png = encodePng(view);
      ASSERT_TRUE(png.has_value());
      const auto decoded = decodePng(*png);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->width, w);
      EXPECT_EQ(decoded->height, h);
      EXPECT_EQ(decoded->pixels, asRgba(view, hasAlpha));
      EXPECT_EQ(perceptualHash(std::span<const uint8_t>(*png)), perceptualHash(view));
    }
  }
}

// A PNG signature and an IHDR chunk claiming the given size, with a correct CRC.
std::vector<uint8_t> pngHeader(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(v >> shift));
  }
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  const uLong crc = crc32(0, chunk.data(), static_cast<uInt>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
  return out;
}

TEST(Png, DecodeRefusesBadData) {
  const auto good = encodePng(imageWithHash(0x1234).view());
  ASSERT_TRUE(good.has_value());
  std::vector<uint8_t> truncated(good->begin(), good->begin() + good->size() / 2);
  std::vector<uint8_t> flipped = *good;
  flipped[flipped.size() / 2] ^= 0xff;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"not a png", {'h', 'e', 'l', 'l', 'o'}},
      {"truncated", truncated},
      {"corrupt data", flipped},
      {"header only", pngHeader(100, 100)},
      {"decompression bomb", pngHeader(kMaxDecodeDimension + 1, 10)},
      {"too many pixels", pngHeader(20000, 20000)},
  };
  for (const auto& [name, data] : cases) {
    EXPECT_FALSE(decodePng(data).has_value()) << name;
    EXPECT_FALSE(perceptualHash(std::span<const uint8_t>(data)).has_value()) << name;
  }
}

TEST(Png, EncodeRefusesInvalidViews) {
  EXPECT_FALSE(encodePng(PixelView{}).has_value());
  const uint8_t pixel[4] = {};
  EXPECT_FALSE(encodePng(PixelView{pixel, 0, 0, 0, PixelFormat::BGRA8}).has_value());
}

}  // namespace
}  // namespace lumaret::platform

#pragma once
// The perceptual image-hashing facility and the PNG codec of the application.
//
// The hash is the 64-bit DCT pHash: the image is area-averaged to 32 x 32 pixels, each
// pixel's grey value is the plain mean of red, green and blue (alpha is ignored), an
// orthonormal 2-D DCT-II is taken, m is the mean of the 63 coefficients of the 8 x 8
// lowest-frequency block other than the DC term, and bit 8r + c (r, c in 1..7) is set
// when coefficient (row r, column c) is greater than m. Row 0 and column 0 give no bits.
//
// Hashing encoded data and hashing the pixels it decodes to give the same hash, bit for
// bit: PNG is lossless and both go through perceptualHash(PixelView). The capture path
// relies on this to hash captured pixels without encoding them first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumaret::platform {

// Byte order of one pixel in memory. The X channel of BGRX/RGBX is padding.
enum class PixelFormat { BGRA8, RGBA8, BGRX8, RGBX8, RGB8 };

size_t bytesPerPixel(PixelFormat format);

// A borrowed view of pixel rows; the pixels must outlive it.
struct PixelView {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;
  PixelFormat format = PixelFormat::BGRA8;

  // True when the view has pixels and rows long enough for its width and format.
  bool valid() const;
};

// An image that owns its pixels (what decodePng gives).
struct PixelImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::RGBA8;
  std::vector<uint8_t> pixels;

  PixelView view() const;
};

// The facility's similarity threshold for pHash: distances below it are near duplicates.
inline constexpr int64_t kPHashSimilarityThreshold = 10;

// pHash of pixels; nothing for an invalid view (no pixels, zero size, short rows).
std::optional<uint64_t> perceptualHash(const PixelView& image);

// pHash of encoded image data (PNG); nothing when the data cannot be decoded.
std::optional<uint64_t> perceptualHash(std::span<const uint8_t> encoded);

// Number of differing bits, 0 to 64.
int hashDistance(uint64_t a, uint64_t b);

// Largest side encodePng takes (libpng's own limit).
inline constexpr uint32_t kMaxEncodeDimension = 1'000'000;

// PNG encoding at the image's own pixel size. Opaque images (every alpha 255, or no
// alpha channel) are stored as RGB, others as RGBA. Tuned for speed: screenshots are
// large and are re-encoded later by the server anyway. Nothing for an invalid view or
// when libpng fails.
std::optional<std::vector<uint8_t>> encodePng(const PixelView& image);

// Largest image decodePng accepts, so that a hostile file cannot make it allocate
// gigabytes before the data turns out to be short.
inline constexpr uint32_t kMaxDecodeDimension = 32768;
inline constexpr uint64_t kMaxDecodePixels = 100'000'000;

// Decodes a PNG into 8-bit RGBA. Nothing for data that is not a PNG, is truncated or
// corrupt, or exceeds the limits above.
std::optional<PixelImage> decodePng(std::span<const uint8_t> encoded);

}  // namespace lumaret::platform

#pragma once
// The indexer's image codec: PNG screenshots in (libpng), WebP archives out (libwebp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaret::server {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// 8-bit RGBA pixels, rows top to bottom, no padding between rows.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Screenshots larger than this are refused before any pixel memory is allocated, so a
// small file that declares huge dimensions cannot exhaust memory. The side limit is
// WebP's own; the pixel limit (128 MiB of RGBA) covers a 6K display's full screen.
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16383;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 32ull * 1024 * 1024;

// Decodes any PNG (palette, grey, 16-bit, with or without alpha) to RGBA.
// Throws ImageError for a file that cannot be opened, is not a regular file, is not a
// PNG, is truncated or corrupt, or exceeds the limits above.
Image decode_png(const std::filesystem::path& path);

// Encodes to a WebP file image. In lossy mode `quality` (0..100) trades size for
// fidelity; in lossless mode libwebp reads it as the compression effort.
// Throws ImageError when the encoder fails.
std::vector<std::uint8_t> encode_webp(const Image& image, bool lossless, float quality);
// The same, releasing the image's pixels as soon as the encoder has its own copy, which
// keeps the peak memory of a large screenshot lower.
std::vector<std::uint8_t> encode_webp(Image&& image, bool lossless, float quality);

// The WebP archive of a screenshot, encoded by what it shows rather than by its file's size
// (bench/ocr measures bytes, encoding time and what OCR still reads from the archive).
// A page of text and flat colour (fewer than ARCHIVE_PICTURE_COLOURS colours) is stored
// lossless with its ARCHIVE_TEXT_COLOURS most frequent colours: lossy takes several times the
// bytes and blurs the text, while merging the shades of anti-aliasing takes a quarter to a
// third off the lossless file and OCR reads the same words. A screenshot with pictures or
// gradients is stored lossy with sharp colour conversion at any size, at `lossy_quality` but
// never below ARCHIVE_PICTURE_MIN_QUALITY, under which text on pictures loses words: its
// lossless file is ten times larger. Counting colours costs a few milliseconds; encoding both
// ways would cost seconds. `big` (the file is over the size threshold) no longer changes the
// choice; the quality the caller derives from the size still does.
inline constexpr std::size_t ARCHIVE_TEXT_COLOURS = 64;
inline constexpr float ARCHIVE_PICTURE_MIN_QUALITY = 90.0f;
inline constexpr std::size_t ARCHIVE_PICTURE_COLOURS = 16384;
// Maps every pixel to the nearest of the image's `keep` most frequent colours (alpha included),
// when it has more: a page's backgrounds and text colours stay exact, the shades of their
// anti-aliasing are merged.
void reduce_colours(Image& image, std::size_t keep);
// The number of distinct colours (alpha aside), counted up to `cap`.
std::size_t count_colours(const Image& image, std::size_t cap);
std::vector<std::uint8_t> encode_archive_webp(Image&& image, bool big, float lossy_quality);

}  // namespace lumaret::server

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

// A screenshot this wide or wider was taken on a HiDPI screen, at 2x: the OCR measures its
// glyphs and rules in 1x pixels, and its archive keeps fewer shades and less encoding effort.
inline constexpr std::uint32_t HIDPI_WIDTH = 2000;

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
// lossless with its colours reduced by reduce_text_colours: lossy takes several times the
// bytes and blurs the text. A screenshot with pictures or gradients is stored lossy, with the
// settings that keep text on a picture sharpest (even quality, no deblocking, sharp colour
// conversion), at any size, at ARCHIVE_PICTURE_QUALITY: below it text on pictures loses words,
// and above it a picture takes more bytes with no word more read. Its lossless file is ten
// times larger. Counting colours costs a few milliseconds; encoding both ways would cost
// seconds. The screenshot file's size plays no part: the quality it would give (90 to 95 for
// one to two megabytes) only added bytes.
inline constexpr float ARCHIVE_PICTURE_QUALITY = 90.0f;
inline constexpr std::size_t ARCHIVE_PICTURE_COLOURS = 16384;
// The lossless encoder's effort (quality) and method for a text page. On a HiDPI page (of a
// few colours, two pixels to a byte) the lower effort costs 0.4 % more bytes and saves a fifth
// of the encoding time; on a 1x page it would cost a fifth more bytes, so it keeps the higher.
inline constexpr float ARCHIVE_TEXT_EFFORT = 80.0f;
inline constexpr int ARCHIVE_TEXT_METHOD = 4;
inline constexpr float ARCHIVE_HIDPI_TEXT_EFFORT = 25.0f;
inline constexpr int ARCHIVE_HIDPI_TEXT_METHOD = 2;
std::vector<std::uint8_t> encode_archive_webp(Image&& image);

// A text screenshot's palette: every colour the page shows (one of at least a few dozen pixels
// that is no blend of more frequent ones: backgrounds, text, badges, a code keyword's colour;
// or one that fills flat areas, such as a tinted panel) and the most frequent shades of
// anti-aliasing: ARCHIVE_HIDPI_SHADES of them on a HiDPI screenshot (HIDPI_WIDTH pixels
// wide or more), within ARCHIVE_TEXT_COLOURS_FEW colours when the page shows no more (the
// encoder then packs two pixels into a byte); up to ARCHIVE_TEXT_COLOURS_MANY colours on
// others, the most a WebP palette holds: 1x text has shades of every text colour on every
// background, and with fewer of them thin stems of small link text turn to background (OCR
// and the eye then lose letters). Every other colour goes to the nearest palette colour on its
// own blend. Returns the number of colours left.
inline constexpr std::size_t ARCHIVE_TEXT_COLOURS_FEW = 16;
inline constexpr std::size_t ARCHIVE_TEXT_COLOURS_MANY = 256;
// At most this many of them are the page's own colours: every other colour is matched
// against each pair of them, so their number costs its square in encoding time.
inline constexpr std::size_t ARCHIVE_TEXT_SHOWN_MAX = 64;
inline constexpr std::size_t ARCHIVE_HIDPI_SHADES = 2;
// How far (RGBA distance) a colour may lie from the blend of two others and still count as
// their anti-aliasing.
inline constexpr int ARCHIVE_BLEND_DISTANCE = 24;
std::size_t reduce_text_colours(Image& image);
// Maps every pixel to the nearest of the image's `keep` most frequent colours (alpha included),
// when it has more.
void reduce_colours(Image& image, std::size_t keep);
// The colours of `original` (of at least a few dozen pixels) that a palette archive no longer
// shows: neither kept nor a blend of two colours it kept, or, for a colour of flat areas, not
// kept. 0 for an archive of more than 256
// colours (a lossy one keeps every colour near its own).
std::size_t lost_colours(const Image& original, const Image& archived);
// The number of distinct colours (alpha aside), counted up to `cap`.
std::size_t count_colours(const Image& image, std::size_t cap);

}  // namespace lumaret::server

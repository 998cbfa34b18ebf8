#include "index/image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

namespace lumaret::server {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens without blocking (a FIFO under a screenshot's name must not hang the indexer) and
// accepts regular files only.
File open_regular_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ImageError("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ImageError(path.string() + " is not a regular file");
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    throw ImageError("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  return File(f);
}

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

}  // namespace

Image decode_png(const std::filesystem::path& path) {
  File file = open_regular_file(path);
  PngImage png;
  // The simplified API reads only the header here, so the limits below are checked before
  // any pixel memory exists.
  if (!png_image_begin_read_from_stdio(&png.image, file.get()))
    throw ImageError("not a readable PNG file " + path.string() + ": " + png.image.message);
  const std::uint32_t width = png.image.width, height = png.image.height;
  if (width == 0 || height == 0 || width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE ||
      std::uint64_t{width} * height > MAX_IMAGE_PIXELS)
    throw ImageError("PNG dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                     " exceed the limit of " + std::to_string(MAX_IMAGE_SIDE) + " per side and " +
                     std::to_string(MAX_IMAGE_PIXELS) + " pixels: " + path.string());
  png.image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(PNG_IMAGE_SIZE(png.image));
  if (!png_image_finish_read(&png.image, nullptr, out.rgba.data(), 0, nullptr))
    throw ImageError("corrupt PNG file " + path.string() + ": " + png.image.message);
  return out;
}

namespace {
struct Picture {
  WebPPicture pic{};
  WebPMemoryWriter writer{};
  Picture() {
    WebPPictureInit(&pic);
    WebPMemoryWriterInit(&writer);
  }
  ~Picture() {
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
  }
};
}  // namespace

namespace {
// `text_on_pictures`: lossy settings that keep the edges of text drawn over a picture. `method`:
// 4 is the encoder's own default.
std::vector<std::uint8_t> encode(const Image& image, std::vector<std::uint8_t>* release, bool lossless,
                                 float quality, bool text_on_pictures = false, int method = 4) {
  if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION ||
      image.height > WEBP_MAX_DIMENSION || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    throw ImageError("image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " pixels cannot be encoded as WebP");
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw ImageError("libwebp version mismatch");
  if (text_on_pictures) {
    // Even quality over the image rather than fewer bits where the picture is busy, which is
    // where text on it is; no deblocking filter, which blurs glyphs; and sharp RGB to YUV
    // conversion, which keeps the edges of coloured text from bleeding.
    if (!WebPConfigPreset(&config, WEBP_PRESET_TEXT, quality)) throw ImageError("libwebp version mismatch");
    config.use_sharp_yuv = 1;
  }
  config.lossless = lossless ? 1 : 0;
  config.quality = quality;
  config.method = method;
  if (!WebPValidateConfig(&config)) throw ImageError("invalid WebP settings");

  Picture p;
  p.pic.use_argb = lossless ? 1 : 0;
  p.pic.width = static_cast<int>(image.width);
  p.pic.height = static_cast<int>(image.height);
  if (!WebPPictureImportRGBA(&p.pic, image.rgba.data(), static_cast<int>(image.width * 4)))
    throw ImageError("out of memory while preparing the WebP encoder");
  if (release) std::vector<std::uint8_t>().swap(*release);
  p.pic.writer = WebPMemoryWrite;
  p.pic.custom_ptr = &p.writer;
  if (!WebPEncode(&config, &p.pic))
    throw ImageError("WebP encoding failed (libwebp error " + std::to_string(p.pic.error_code) + ")");
  return {p.writer.mem, p.writer.mem + p.writer.size};
}
}  // namespace

std::vector<std::uint8_t> encode_webp(const Image& image, bool lossless, float quality) {
  return encode(image, nullptr, lossless, quality);
}

std::vector<std::uint8_t> encode_webp(Image&& image, bool lossless, float quality) {
  return encode(image, &image.rgba, lossless, quality);
}

std::size_t count_colours(const Image& image, std::size_t cap) {
  // A bitmap of every 24-bit colour.
  std::vector<std::uint64_t> seen((1u << 24) / 64);
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const std::uint32_t c =
        (std::uint32_t{image.rgba[i]} << 16) | (std::uint32_t{image.rgba[i + 1]} << 8) | image.rgba[i + 2];
    std::uint64_t& word = seen[c >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    if (word & bit) continue;
    word |= bit;
    if (++count >= cap) return cap;
  }
  return count;
}

namespace {

// A colour as its four channels, in memory order (alpha counted like the others).
struct Channels {
  long v[4];
  explicit Channels(std::uint32_t c) {
    for (int k = 0; k < 4; ++k) v[k] = static_cast<long>((c >> (8 * k)) & 0xff);
  }
};

long distance2(const Channels& a, const Channels& b) {
  long d = 0;
  for (int k = 0; k < 4; ++k) d += (a.v[k] - b.v[k]) * (a.v[k] - b.v[k]);
  return d;
}

// Squared distance from `c` to the nearest blend of `a` and `b` (the segment between them).
double blend_distance2(const Channels& c, const Channels& a, const Channels& b) {
  double ab = 0, ac = 0;
  for (int k = 0; k < 4; ++k) {
    ab += static_cast<double>((b.v[k] - a.v[k]) * (b.v[k] - a.v[k]));
    ac += static_cast<double>((c.v[k] - a.v[k]) * (b.v[k] - a.v[k]));
  }
  const double t = ab > 0 ? std::clamp(ac / ab, 0.0, 1.0) : 0.0;
  double d = 0;
  for (int k = 0; k < 4; ++k) {
    const double e = static_cast<double>(c.v[k]) -
                     (static_cast<double>(a.v[k]) + t * static_cast<double>(b.v[k] - a.v[k]));
    d += e * e;
  }
  return d;
}

constexpr double BLEND_LIMIT2 = double{ARCHIVE_BLEND_DISTANCE} * ARCHIVE_BLEND_DISTANCE;

// Whether `c` is one of the palette's colours or a blend of two of them, within the limit.
bool is_blend(const Channels& c, const std::vector<Channels>& palette) {
  for (std::size_t i = 0; i < palette.size(); ++i)
    for (std::size_t j = i; j < palette.size(); ++j)
      if (blend_distance2(c, palette[i], palette[j]) <= BLEND_LIMIT2) return true;
  return false;
}

std::unordered_map<std::uint32_t, std::uint32_t> colour_counts(const Image& image) {
  std::unordered_map<std::uint32_t, std::uint32_t> count;
  std::uint32_t last = 0;
  std::uint32_t* slot = nullptr;
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    std::uint32_t c;
    std::memcpy(&c, &image.rgba[i], 4);
    if (!slot || c != last) slot = &count[c], last = c;
    ++*slot;
  }
  return count;
}

// Colours with fewer pixels than this are noise (a stray pixel of a picture's edge), not one
// the page shows.
std::uint32_t min_shown_pixels(const Image& image) {
  return std::max<std::uint32_t>(32, static_cast<std::uint32_t>(image.rgba.size() / 4 / 100000));
}

// For each colour, the pixels that begin a 2 x 2 block of it: a flat area (a panel, a tinted
// background, a bar) rather than the edge of a glyph, whose shades change from pixel to pixel.
std::unordered_map<std::uint32_t, std::uint32_t> flat_counts(const Image& image) {
  std::unordered_map<std::uint32_t, std::uint32_t> count;
  const std::size_t w = image.width;
  std::uint32_t last = 0;
  std::uint32_t* slot = nullptr;
  const auto at = [&](std::size_t i) {
    std::uint32_t c;
    std::memcpy(&c, &image.rgba[i * 4], 4);
    return c;
  };
  for (std::size_t y = 0; y + 1 < image.height; ++y)
    for (std::size_t x = 0; x + 1 < w; ++x) {
      const std::size_t i = y * w + x;
      const std::uint32_t c = at(i);
      if (at(i + 1) != c || at(i + w) != c || at(i + w + 1) != c) continue;
      if (!slot || c != last) slot = &count[c], last = c;
      ++*slot;
    }
  return count;
}

void map_pixels(Image& image, const std::unordered_map<std::uint32_t, std::uint32_t>& nearest) {
  std::uint32_t from = 0, to = 0;
  bool cached = false;
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    std::uint32_t c;
    std::memcpy(&c, &image.rgba[i], 4);
    if (!cached || c != from) from = c, to = nearest.at(c), cached = true;
    std::memcpy(&image.rgba[i], &to, 4);
  }
}

}  // namespace

void reduce_colours(Image& image, std::size_t keep) {
  const auto count = colour_counts(image);
  if (count.size() <= keep) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_count;  // (count, colour)
  by_count.reserve(count.size());
  for (const auto& [c, n] : count) by_count.emplace_back(n, c);
  std::partial_sort(by_count.begin(), by_count.begin() + static_cast<std::ptrdiff_t>(keep), by_count.end(),
                    std::greater<>());
  // Every colour's nearest kept colour.
  std::unordered_map<std::uint32_t, std::uint32_t> nearest;
  nearest.reserve(count.size());
  for (const auto& [c, n] : count) {
    const Channels cc(c);
    std::uint32_t best = c;
    long best_d = -1;
    for (std::size_t j = 0; j < keep; ++j) {
      const std::uint32_t p = by_count[j].second;
      const long d = distance2(cc, Channels(p));
      if (best_d < 0 || d < best_d) best = p, best_d = d;
      if (d == 0) break;
    }
    nearest[c] = best;
  }
  map_pixels(image, nearest);
}

std::size_t reduce_text_colours(Image& image) {
  const auto count = colour_counts(image);
  if (count.size() <= ARCHIVE_TEXT_COLOURS_FEW) return count.size();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_count;  // (count, colour), most frequent first
  by_count.reserve(count.size());
  for (const auto& [c, n] : count) by_count.emplace_back(n, c);
  std::sort(by_count.begin(), by_count.end(), std::greater<>());
  // The colours the page shows: from the most frequent down, each that is no blend of those
  // before it (a background, a text colour, a badge's, a keyword's), or that fills flat areas
  // (a tinted panel lies between white and some text colour, but is no shade of theirs).
  // Anti-aliasing makes blends of two of them; they are many but each is rare.
  const std::uint32_t shown = min_shown_pixels(image);
  const auto flat = flat_counts(image);
  std::vector<std::uint32_t> palette;
  std::vector<Channels> main;
  std::vector<bool> taken(by_count.size());
  // The most frequent colour counts however few its pixels (a tiny image).
  for (std::size_t i = 0; i < by_count.size() && (i == 0 || by_count[i].first >= shown); ++i) {
    const Channels c(by_count[i].second);
    const auto f = flat.find(by_count[i].second);
    if (i > 0 && (f == flat.end() || f->second < shown) && is_blend(c, main)) continue;
    if (main.size() == ARCHIVE_TEXT_SHOWN_MAX) break;
    main.push_back(c);
    palette.push_back(by_count[i].second);
    taken[i] = true;
  }
  // The rest of the palette: the most frequent blends, the shades of the anti-aliasing.
  // A 1x screenshot's small text needs many of its shades for OCR to read the archive as it
  // reads the screenshot. A 2x one's glyphs have four times the pixels and read as well with
  // a few: every further shade adds a level to each glyph's edge, which costs more bytes than
  // all the flat areas. Sixteen colours at most pack two pixels into a byte.
  const bool hidpi = image.width >= HIDPI_WIDTH;
  std::size_t size = ARCHIVE_TEXT_COLOURS_MANY;
  if (hidpi) {
    size = palette.size() + ARCHIVE_HIDPI_SHADES;
    if (palette.size() <= ARCHIVE_TEXT_COLOURS_FEW) size = std::min(size, ARCHIVE_TEXT_COLOURS_FEW);
  }
  for (std::size_t i = 0; i < by_count.size() && palette.size() < size; ++i)
    if (!taken[i]) palette.push_back(by_count[i].second);
  // Each colour goes to the nearest palette colour among those on its own blend: a shade
  // between black text and white stays grey rather than turning into a coloured keyword's
  // colour that happens to be nearer. A colour that is no blend goes to the nearest of all.
  std::vector<Channels> entries;
  for (const auto p : palette) entries.emplace_back(p);
  std::unordered_map<std::uint32_t, std::uint32_t> nearest;
  nearest.reserve(count.size());
  for (const auto p : palette) nearest[p] = p;
  for (const auto& [c, n] : count) {
    if (nearest.count(c)) continue;
    const Channels cc(c);
    std::size_t a = 0, b = 0;
    double best = -1;
    for (std::size_t i = 0; i < main.size() && best != 0; ++i)
      for (std::size_t j = i; j < main.size(); ++j) {
        const double d = blend_distance2(cc, main[i], main[j]);
        if (best < 0 || d < best) a = i, b = j, best = d;
      }
    std::uint32_t chosen = c;
    long chosen_d = -1;
    const bool blend = best <= BLEND_LIMIT2;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (blend && k >= main.size() && blend_distance2(entries[k], main[a], main[b]) > BLEND_LIMIT2) continue;
      if (blend && k < main.size() && k != a && k != b) continue;
      const long d = distance2(cc, entries[k]);
      if (chosen_d < 0 || d < chosen_d) chosen = palette[k], chosen_d = d;
    }
    nearest[c] = chosen;
  }
  map_pixels(image, nearest);
  return palette.size();
}

std::size_t lost_colours(const Image& original, const Image& archived) {
  if (original.rgba.size() != archived.rgba.size()) throw ImageError("the images to compare differ in size");
  const auto kept = colour_counts(archived);
  if (kept.size() > 256) return 0;
  std::vector<Channels> palette;
  for (const auto& [c, n] : kept) palette.emplace_back(c);
  std::size_t lost = 0;
  const std::uint32_t shown = min_shown_pixels(original);
  const auto flat = flat_counts(original);
  for (const auto& [c, n] : colour_counts(original)) {
    if (n < shown) continue;
    const auto f = flat.find(c);
    // A colour of flat areas must stay itself: as a shade of two others it would turn a
    // tinted panel white.
    if (f != flat.end() && f->second >= shown ? !kept.count(c) : !is_blend(Channels(c), palette)) ++lost;
  }
  return lost;
}

std::vector<std::uint8_t> encode_archive_webp(Image&& image) {
  // Text, flat areas and their anti-aliasing make a few thousand colours at most; pictures
  // and gradients tens of thousands.
  if (count_colours(image, ARCHIVE_PICTURE_COLOURS) < ARCHIVE_PICTURE_COLOURS) {
    reduce_text_colours(image);
    const bool hidpi = image.width >= HIDPI_WIDTH;
    return encode(image, &image.rgba, true, hidpi ? ARCHIVE_HIDPI_TEXT_EFFORT : ARCHIVE_TEXT_EFFORT, false,
                  hidpi ? ARCHIVE_HIDPI_TEXT_METHOD : ARCHIVE_TEXT_METHOD);
  }
  return encode(image, &image.rgba, false, ARCHIVE_PICTURE_QUALITY, true);
}

}  // namespace lumaret::server

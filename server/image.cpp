#include "image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <memory>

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
std::vector<std::uint8_t> encode(const Image& image, std::vector<std::uint8_t>* release, bool lossless,
                                 float quality, bool sharp_yuv = false) {
  if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION ||
      image.height > WEBP_MAX_DIMENSION || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    throw ImageError("image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " pixels cannot be encoded as WebP");
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw ImageError("libwebp version mismatch");
  config.lossless = lossless ? 1 : 0;
  config.quality = quality;
  config.use_sharp_yuv = sharp_yuv ? 1 : 0;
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
    const std::uint32_t c = (std::uint32_t{image.rgba[i]} << 16) | (std::uint32_t{image.rgba[i + 1]} << 8) |
                            image.rgba[i + 2];
    std::uint64_t& word = seen[c >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    if (word & bit) continue;
    word |= bit;
    if (++count >= cap) return cap;
  }
  return count;
}

void reduce_colours(Image& image, std::size_t keep) {
  std::unordered_map<std::uint32_t, std::uint32_t> count;
  const auto pixel = [&](std::size_t i) {
    std::uint32_t c;
    std::memcpy(&c, &image.rgba[i], 4);
    return c;
  };
  std::uint32_t last = 0;
  std::uint32_t* slot = nullptr;
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const std::uint32_t c = pixel(i);
    if (!slot || c != last) slot = &count[c], last = c;
    ++*slot;
  }
  if (count.size() <= keep) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_count;  // (count, colour)
  by_count.reserve(count.size());
  for (const auto& [c, n] : count) by_count.emplace_back(n, c);
  std::partial_sort(by_count.begin(), by_count.begin() + static_cast<std::ptrdiff_t>(keep), by_count.end(),
                    std::greater<>());
  const auto channel = [](std::uint32_t c, int k) { return static_cast<int>((c >> (8 * k)) & 0xff); };
  // Every colour's nearest kept colour (channels in memory order, alpha counted like the others).
  std::unordered_map<std::uint32_t, std::uint32_t> nearest;
  nearest.reserve(count.size());
  for (const auto& [c, n] : count) {
    std::uint32_t best = c;
    long best_d = -1;
    for (std::size_t j = 0; j < keep; ++j) {
      const std::uint32_t p = by_count[j].second;
      long d = 0;
      for (int k = 0; k < 4; ++k) {
        const long e = channel(c, k) - channel(p, k);
        d += e * e;
      }
      if (best_d < 0 || d < best_d) best = p, best_d = d;
      if (d == 0) break;
    }
    nearest[c] = best;
  }
  std::uint32_t from = 0, to = 0;
  bool cached = false;
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const std::uint32_t c = pixel(i);
    if (!cached || c != from) from = c, to = nearest[c], cached = true;
    std::memcpy(&image.rgba[i], &to, 4);
  }
}

std::vector<std::uint8_t> encode_archive_webp(Image&& image, bool /*big*/, float lossy_quality) {
  // Text, flat areas and their anti-aliasing make a few thousand colours at most; pictures
  // and gradients tens of thousands.
  if (count_colours(image, ARCHIVE_PICTURE_COLOURS) < ARCHIVE_PICTURE_COLOURS) {
    reduce_colours(image, ARCHIVE_TEXT_COLOURS);
    return encode(image, &image.rgba, true, 80.0f);
  }
  // Sharp RGB to YUV conversion keeps the edges of coloured text on a picture from bleeding.
  return encode(image, &image.rgba, false, std::max(lossy_quality, ARCHIVE_PICTURE_MIN_QUALITY), true);
}

}  // namespace lumaret::server

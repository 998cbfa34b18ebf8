#include "image_hash.h"

#include <png.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <numbers>

namespace lumaret::platform {

size_t bytesPerPixel(PixelFormat format) { return format == PixelFormat::RGB8 ? 3 : 4; }

bool PixelView::valid() const {
  if (pixels == nullptr || width == 0 || height == 0) return false;
  return bytesPerRow / bytesPerPixel(format) >= width;
}

PixelView PixelImage::view() const {
  return PixelView{pixels.data(), width, height, size_t{width} * bytesPerPixel(format), format};
}

namespace {

constexpr int kHashSize = 32;  // side of the reduced image
constexpr int kLowSize = 8;    // side of the low-frequency block

// The source pixels that one reduced cell covers along one axis, in units of 1/32 pixel:
// pixel x covers [32x, 32x + 32) and cell j covers [j n, (j + 1) n) for a side of n
// pixels, so every overlap is a whole number of units and the reduction is exact.
struct Span {
  uint32_t first = 0;  // first source pixel touched
  uint32_t last = 0;   // last source pixel touched
  uint32_t firstWeight = 0;
  uint32_t lastWeight = 0;  // weight of `last` when last != first
};

std::array<Span, kHashSize> cellSpans(uint32_t n) {
  std::array<Span, kHashSize> spans{};
  for (uint32_t j = 0; j < kHashSize; ++j) {
    const uint64_t lo = uint64_t{j} * n;
    const uint64_t hi = uint64_t{j + 1} * n;
    Span s;
    s.first = static_cast<uint32_t>(lo / kHashSize);
    s.last = static_cast<uint32_t>((hi - 1) / kHashSize);
    const auto overlap = [&](uint64_t x) {
      const uint64_t a = std::max<uint64_t>(x * kHashSize, lo);
      const uint64_t b = std::min<uint64_t>(x * kHashSize + kHashSize, hi);
      return static_cast<uint32_t>(b - a);
    };
    s.firstWeight = overlap(s.first);
    s.lastWeight = s.last != s.first ? overlap(s.last) : 0;
    spans[j] = s;
  }
  return spans;
}

// Sum of r + g + b over pixels [from, to) of one row.
template <int Bpp>
inline uint64_t sumRange(const uint8_t* row, uint32_t from, uint32_t to) {
  // 32-bit partial sums vectorise well; 765 * 2^22 stays below 2^32.
  uint64_t total = 0;
  const uint8_t* p = row + size_t{from} * Bpp;
  uint32_t remaining = to > from ? to - from : 0;
  while (remaining > 0) {
    const uint32_t chunk = std::min<uint32_t>(remaining, 1u << 22);
    uint32_t acc = 0;
    for (uint32_t i = 0; i < chunk; ++i) acc += uint32_t{p[i * Bpp]} + p[i * Bpp + 1] + p[i * Bpp + 2];
    total += acc;
    p += size_t{chunk} * Bpp;
    remaining -= chunk;
  }
  return total;
}

template <int Bpp>
inline uint32_t pixelSum(const uint8_t* row, uint32_t x) {
  const uint8_t* p = row + size_t{x} * Bpp;
  return uint32_t{p[0]} + p[1] + p[2];
}

// Weighted sums (in 1/32 units) of r + g + b for the 32 cells of one source row. The
// channel order does not matter for a plain sum, so only the pixel stride does.
template <int Bpp>
void reduceRow(const uint8_t* row, const std::array<Span, kHashSize>& spans,
               std::array<uint64_t, kHashSize>& out) {
  for (int j = 0; j < kHashSize; ++j) {
    const Span& s = spans[j];
    if (s.last == s.first) {
      out[j] = uint64_t{s.firstWeight} * pixelSum<Bpp>(row, s.first);
      continue;
    }
    uint64_t v = uint64_t{s.firstWeight} * pixelSum<Bpp>(row, s.first) +
                 uint64_t{s.lastWeight} * pixelSum<Bpp>(row, s.last);
    v += uint64_t{kHashSize} * sumRange<Bpp>(row, s.first + 1, s.last);
    out[j] = v;
  }
}

// Grey 32 x 32 image: cell means of (r + g + b) / 3.
template <int Bpp>
void reduceImage(const PixelView& image, std::array<double, kHashSize * kHashSize>& grey) {
  const auto colSpans = cellSpans(image.width);
  // Which cells a source row feeds, and with which weight: at most two per row when the
  // image is at least 32 rows high, more when it is smaller.
  std::array<uint64_t, kHashSize * kHashSize> acc{};
  std::array<uint64_t, kHashSize> rowSums{};
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels + size_t{y} * image.bytesPerRow;
    reduceRow<Bpp>(row, colSpans, rowSums);
    // Cells i whose interval [i h, (i + 1) h) meets [32 y, 32 y + 32).
    const uint64_t lo = uint64_t{y} * kHashSize;
    const uint64_t hi = lo + kHashSize;
    const uint64_t h = image.height;
    for (uint64_t i = lo / h; i < kHashSize && i * h < hi; ++i) {
      const uint64_t a = std::max(lo, i * h);
      const uint64_t b = std::min(hi, (i + 1) * h);
      if (b <= a) continue;
      const uint64_t w = b - a;
      uint64_t* dst = &acc[i * kHashSize];
      for (int j = 0; j < kHashSize; ++j) dst[j] += w * rowSums[j];
    }
  }
  // Each cell holds sum(weight_x * weight_y * (r + g + b)); the weights of one cell add
  // up to width * height.
  const double scale = 1.0 / (3.0 * double(image.width) * double(image.height));
  for (size_t k = 0; k < acc.size(); ++k) grey[k] = double(acc[k]) * scale;
}

using DctTable = std::array<std::array<double, kHashSize>, kLowSize>;

const DctTable& dctTable() {
  static const DctTable table = [] {
    DctTable t{};
    for (int u = 0; u < kLowSize; ++u) {
      const double alpha = u == 0 ? std::sqrt(1.0 / kHashSize) : std::sqrt(2.0 / kHashSize);
      for (int x = 0; x < kHashSize; ++x) {
        t[u][x] = alpha * std::cos((2 * x + 1) * u * std::numbers::pi / (2.0 * kHashSize));
      }
    }
    return t;
  }();
  return table;
}

uint64_t hashFromGrey(const std::array<double, kHashSize * kHashSize>& grey) {
  const DctTable& t = dctTable();
  // Rows first (horizontal frequencies v), then columns (vertical frequencies u).
  std::array<std::array<double, kLowSize>, kHashSize> rowsDct{};
  for (int y = 0; y < kHashSize; ++y) {
    for (int v = 0; v < kLowSize; ++v) {
      double s = 0;
      for (int x = 0; x < kHashSize; ++x) s += t[v][x] * grey[y * kHashSize + x];
      rowsDct[y][v] = s;
    }
  }
  std::array<std::array<double, kLowSize>, kLowSize> coeff{};
  for (int u = 0; u < kLowSize; ++u) {
    for (int v = 0; v < kLowSize; ++v) {
      double s = 0;
      for (int y = 0; y < kHashSize; ++y) s += t[u][y] * rowsDct[y][v];
      coeff[u][v] = s;
    }
  }
  double sum = 0;
  for (int u = 0; u < kLowSize; ++u)
    for (int v = 0; v < kLowSize; ++v)
      if (u != 0 || v != 0) sum += coeff[u][v];
  const double mean = sum / 63.0;
  uint64_t hash = 0;
  for (int r = 1; r < kLowSize; ++r)
    for (int c = 1; c < kLowSize; ++c)
      if (coeff[r][c] > mean) hash |= uint64_t{1} << (kLowSize * r + c);
  return hash;
}

}  // namespace

std::optional<uint64_t> perceptualHash(const PixelView& image) {
  if (!image.valid()) return std::nullopt;
  std::array<double, kHashSize * kHashSize> grey{};
  if (bytesPerPixel(image.format) == 3) {
    reduceImage<3>(image, grey);
  } else {
    reduceImage<4>(image, grey);
  }
  return hashFromGrey(grey);
}

std::optional<uint64_t> perceptualHash(std::span<const uint8_t> encoded) {
  const auto image = decodePng(encoded);
  if (!image) return std::nullopt;
  return perceptualHash(image->view());
}

int hashDistance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

namespace {

bool isOpaque(const PixelView& image) {
  if (bytesPerPixel(image.format) == 3 || image.format == PixelFormat::BGRX8 ||
      image.format == PixelFormat::RGBX8) {
    return true;
  }
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels + size_t{y} * image.bytesPerRow;
    uint8_t all = 0xff;
    for (uint32_t x = 0; x < image.width; ++x) all &= row[size_t{x} * 4 + 3];
    if (all != 0xff) return false;
  }
  return true;
}

// State that libpng's callbacks reach, kept on the heap so that nothing the error
// longjmp skips over needs a destructor or holds an indeterminate value.
struct WriteState {
  std::vector<uint8_t> out;
  bool failed = false;
};

void writeToBuffer(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  try {
    state->out.insert(state->out.end(), data, data + length);
  } catch (...) {
    state->failed = true;
    png_error(png, "out of memory");
  }
}

void flushNothing(png_structp) {}

void quietWarning(png_structp, png_const_charp) {}

// Runs the libpng write; returns false on any libpng error. Kept free of objects with
// destructors because libpng reports errors by longjmp.
bool writePng(const PixelView& image, bool opaque, WriteState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quietWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, state, writeToBuffer, flushNothing);
  // Screenshots are mostly flat areas and text: the Up filter turns repeated rows into
  // zeros and run-length deflate at a low level packs them at several hundred MB/s.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, image.width, image.height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const bool bgr = image.format == PixelFormat::BGRA8 || image.format == PixelFormat::BGRX8;
  if (bgr) png_set_bgr(png);
  if (opaque && bytesPerPixel(image.format) == 4) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.pixels + size_t{y} * image.bytesPerRow);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodePng(const PixelView& image) {
  if (!image.valid() || image.width > kMaxEncodeDimension || image.height > kMaxEncodeDimension) {
    return std::nullopt;
  }
  auto state = std::make_unique<WriteState>();
  // Most screenshots compress to well under a tenth of their raw size.
  state->out.reserve(size_t{image.width} * image.height / 4);
  if (!writePng(image, isOpaque(image), state.get()) || state->failed) return std::nullopt;
  return std::move(state->out);
}

std::optional<PixelImage> decodePng(std::span<const uint8_t> encoded) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (encoded.empty() || !png_image_begin_read_from_memory(&image, encoded.data(), encoded.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxDecodeDimension ||
      image.height > kMaxDecodeDimension || uint64_t{image.width} * image.height > kMaxDecodePixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  PixelImage out;
  out.width = image.width;
  out.height = image.height;
  out.format = PixelFormat::RGBA8;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace lumaret::platform

#include "fixtures.h"

#include <png.h>
#include <stdlib.h>
#include <unistd.h>
#include <webp/decode.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace lumaret::server {

namespace fs = std::filesystem;

namespace fixtures {

int run_program(const std::vector<std::string>& argv) { return lumaret::testing::runProgram(argv); }

namespace {
std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}
}  // namespace

void render_text_png(const fs::path& path, const std::string& text, int width, int height, int point_size) {
  // Debian's ImageMagick itself (the executable, not whatever stands first on PATH).
  const int rc = run_program(
      {"/usr/bin/convert", "-size", std::to_string(width) + "x" + std::to_string(height), "xc:white", "-font",
       "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-pointsize", std::to_string(point_size), "-fill",
       "black", "-annotate", "+20+" + std::to_string(point_size + 10), text, "-alpha", "off",
       "PNG24:" + path.string()});
  if (rc != 0 || !fs::exists(path)) throw std::runtime_error("ImageMagick could not render " + path.string());
}

void write_png(const fs::path& path, const Image& image, bool keep_alpha) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgb;
  const void* buffer = image.rgba.data();
  if (!keep_alpha) {
    png.format = PNG_FORMAT_RGB;
    rgb.reserve(image.rgba.size() / 4 * 3);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
      rgb.insert(rgb.end(), &image.rgba[i], &image.rgba[i] + 3);
    buffer = rgb.data();
  }
  if (!png_image_write_to_file(&png, path.c_str(), 0, buffer, 0, nullptr))
    throw std::runtime_error(std::string("libpng: ") + png.message);
}

void pad_png_to_size(const fs::path& path, std::uintmax_t size) {
  std::string bytes = read_file(path);
  const std::size_t overhead = 12 + 8;  // chunk frame and the "Comment\0" keyword
  if (bytes.size() + overhead > size) throw std::runtime_error("PNG already too large to pad");
  const std::string text =
      "Comment" + std::string(1, '\0') + std::string(size - bytes.size() - overhead, 'x');
  bytes.insert(bytes.size() - 12, chunk("tEXt", text));  // before IEND
  write_file(path, bytes);
}

void write_png_header_only(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  std::string ihdr = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};  // 8-bit RGBA
  // A few bytes of deflate stream: a decoder that trusted the header would allocate first.
  const std::string idat{0x78, static_cast<char>(0x9c), 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  write_file(path, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
                       chunk("IEND", ""));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string page_record(const std::string& url, const std::string& screenshot_id,
                        const std::string& timestamp, const std::string& title, const std::string& text) {
  return url + "\n" + screenshot_id + "\n" + timestamp + "\n" + title + "\n" + text;
}

Image decode_webp_file(const fs::path& path) {
  const std::string bytes = read_file(path);
  int w = 0, h = 0;
  std::uint8_t* px =
      WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h);
  if (!px) throw std::runtime_error("not a valid WebP file: " + path.string());
  Image out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  WebPFree(px);
  return out;
}

std::string webp_kind(const fs::path& path) {
  const std::string bytes = read_file(path);
  return bytes.size() >= 16 ? bytes.substr(12, 4) : "";
}

std::string tessdata_dir() { return LUMARET_TEST_TESSDATA; }

}  // namespace fixtures

}  // namespace lumaret::server

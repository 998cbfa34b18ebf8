// The image module on real PNG and WebP files.
#include "image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "fixtures.h"

using namespace lumaret::server;

namespace fs = std::filesystem;
using fixtures::TempDir;

namespace {

Image gradient(std::uint32_t w, std::uint32_t h, bool with_alpha) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.rgba[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>((x + y) * 3);
      p[3] = with_alpha ? static_cast<std::uint8_t>(255 - x % 200) : 255;
    }
  return img;
}

TEST(DecodePng, ReadsRgbAndRgbaPixelsExactly) {
  TempDir dir;
  for (bool alpha : {false, true}) {
    const Image original = gradient(37, 23, alpha);
    const fs::path path = dir.path() / (alpha ? "rgba.png" : "rgb.png");
    fixtures::write_png(path, original, alpha);
    const Image decoded = decode_png(path);
    EXPECT_EQ(decoded.width, 37u);
    EXPECT_EQ(decoded.height, 23u);
    EXPECT_EQ(decoded.rgba, original.rgba) << path;
  }
}

TEST(DecodePng, ReadsWhatImageMagickWrites) {
  TempDir dir;
  fixtures::render_text_png(dir.path() / "t.png", "Hello", 120, 50, 20);
  const Image decoded = decode_png(dir.path() / "t.png");
  EXPECT_EQ(decoded.width, 120u);
  EXPECT_EQ(decoded.height, 50u);
  EXPECT_EQ(decoded.rgba.size(), 120u * 50u * 4u);
}

TEST(DecodePng, RefusesBadFilesWithAClearError) {
  TempDir dir;
  const fs::path good = dir.path() / "good.png";
  fixtures::write_png(good, gradient(64, 64, false));
  const std::string bytes = fixtures::read_file(good);

  struct Case {
    const char* name;
    std::string contents;
    const char* message;
  };
  std::mt19937 rng(7);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  const std::vector<Case> cases = {
      {"truncated.png", bytes.substr(0, bytes.size() / 2), "corrupt PNG"},
      {"text.png", "this is not a picture\n", "not a readable PNG"},
      {"empty.png", "", "not a readable PNG"},
      {"garbage.png", garbage, "not a readable PNG"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    fixtures::write_file(path, c.contents);
    try {
      decode_png(path);
      ADD_FAILURE() << c.name << " decoded";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  fs::create_directory(dir.path() / "folder.png");
  EXPECT_THROW(decode_png(dir.path() / "folder.png"), ImageError);
  EXPECT_THROW(decode_png(dir.path() / "missing.png"), ImageError);
}

// A few hundred bytes that declare gigapixels: refused from the header alone.
TEST(DecodePng, RefusesHugeDimensionsBeforeAllocating) {
  TempDir dir;
  const struct {
    std::uint32_t w, h;
  } sizes[] = {{100000, 100000}, {16384, 10}, {10, 16384}, {8000, 8000}};
  for (const auto& s : sizes) {
    const fs::path path = dir.path() / "bomb.png";
    fixtures::write_png_header_only(path, s.w, s.h);
    try {
      decode_png(path);
      ADD_FAILURE() << s.w << "x" << s.h << " decoded";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("exceed the limit"), std::string::npos) << e.what();
    }
  }
}

TEST(EncodeWebp, LosslessKeepsEveryPixelAndLossyKeepsTheSize) {
  const Image original = gradient(300, 200, true);
  TempDir dir;
  for (bool lossless : {true, false}) {
    const auto bytes = encode_webp(original, lossless, lossless ? 80.0f : 94.999995f);
    const fs::path path = dir.path() / (lossless ? "a.webp" : "b.webp");
    fixtures::write_file(path, std::string(bytes.begin(), bytes.end()));
    const Image decoded = fixtures::decode_webp_file(path);
    EXPECT_EQ(decoded.width, 300u);
    EXPECT_EQ(decoded.height, 200u);
    if (lossless) {
      EXPECT_EQ(fixtures::webp_kind(path), "VP8L");
      EXPECT_EQ(decoded.rgba, original.rgba);
    }
  }
  const Image opaque = gradient(300, 200, false);
  const auto lossy = encode_webp(opaque, false, 50.0f);
  fixtures::write_file(dir.path() / "c.webp", std::string(lossy.begin(), lossy.end()));
  EXPECT_EQ(fixtures::webp_kind(dir.path() / "c.webp"), "VP8 ");
}

// A screenshot of text is archived lossless whatever its size (lossy was several times larger
// and blurred), with the shades of its anti-aliasing merged; one of pictures lossy, also when
// its file is small, because there lossless is many times larger. The choice is made by
// counting colours, so that only one encoding is paid for.
TEST(EncodeWebp, ArchiveIsLosslessForTextAndLossyForPictures) {
  TempDir dir;
  const fs::path text_png = dir.path() / "text.png";
  fixtures::render_text_png(text_png, "Archive of a page of text\nwith a second line of words", 1600, 1000, 20);
  Image noise{800, 600, std::vector<std::uint8_t>(800 * 600 * 4)};
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < noise.rgba.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    noise.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>((seed >> 24) / 2 + 64 + (i / 3200) % 64);
  }
  struct Case {
    const char* name;
    Image image;
    const char* kind;
  } cases[] = {{"text", decode_png(text_png), "VP8L"}, {"noise", noise, "VP8 "}};
  for (auto& c : cases) {
    const auto lossless = encode_webp(c.image, true, 80.0f);
    const Image original = c.image;
    const auto chosen = encode_archive_webp(std::move(c.image), true, 50.0f);
    const fs::path path = dir.path() / (std::string(c.name) + ".webp");
    fixtures::write_file(path, std::string(chosen.begin(), chosen.end()));
    EXPECT_EQ(fixtures::webp_kind(path), c.kind) << c.name;
    EXPECT_LE(chosen.size(), lossless.size()) << c.name;
    if (std::string(c.kind) == "VP8L") {
      Image reduced = original;
      reduce_colours(reduced, ARCHIVE_TEXT_COLOURS);
      EXPECT_EQ(fixtures::decode_webp_file(path).rgba, reduced.rgba);
    } else {
      // Pictures keep at least the quality under which text on them loses words.
      EXPECT_GT(chosen.size(), encode_webp(original, false, 50.0f).size()) << c.name;
    }
    // The file's size does not change the choice.
    EXPECT_EQ(encode_archive_webp(Image(original), false, 50.0f), chosen) << c.name;
  }
}

// Merging colours keeps the most frequent ones exact and moves every other pixel to the
// nearest kept colour; an image with few enough colours is left alone.
TEST(EncodeWebp, ReduceColoursKeepsTheFrequentColoursAndMapsTheRestToTheNearest) {
  // Four colours in bands of 40, 30, 20 and 10 rows, and one pixel each of two rare shades.
  Image image{10, 100, std::vector<std::uint8_t>(10 * 100 * 4, 255)};
  const std::uint8_t bands[4][3] = {{255, 255, 255}, {20, 20, 20}, {200, 40, 40}, {40, 40, 200}};
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      const int band = y < 40 ? 0 : y < 70 ? 1 : y < 90 ? 2 : 3;
      std::copy(bands[band], bands[band] + 3, &image.rgba[(y * 10 + x) * 4]);
    }
  const std::uint8_t light_grey[4] = {230, 230, 230, 255}, reddish[4] = {190, 60, 50, 255};
  std::copy(light_grey, light_grey + 4, &image.rgba[0]);
  std::copy(reddish, reddish + 4, &image.rgba[4]);
  const Image original = image;
  reduce_colours(image, 6);
  EXPECT_EQ(image.rgba, original.rgba) << "six colours fit";
  reduce_colours(image, 4);
  EXPECT_EQ(count_colours(image, 100), 4u);
  const auto at = [&](std::size_t i) { return std::vector<int>(&image.rgba[i * 4], &image.rgba[i * 4] + 4); };
  EXPECT_EQ(at(0), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(at(1), (std::vector<int>{200, 40, 40, 255}));
  for (std::size_t i = 2; i < 1000; ++i)
    ASSERT_EQ(std::memcmp(&image.rgba[i * 4], &original.rgba[i * 4], 4), 0) << "pixel " << i;
}

TEST(EncodeWebp, RefusesImagesWebpCannotHold) {
  EXPECT_THROW(encode_webp(Image{}, true, 80), ImageError);
  Image too_wide{20000, 1, std::vector<std::uint8_t>(20000 * 4)};
  EXPECT_THROW(encode_webp(too_wide, false, 80), ImageError);
}

}  // namespace

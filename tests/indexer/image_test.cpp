// The image module on real PNG and WebP files.
#include "index/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
  const struct { std::uint32_t w, h; } sizes[] = {{100000, 100000}, {16384, 10}, {10, 16384}, {8000, 8000}};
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
  fixtures::render_text_png(text_png, "Archive of a page of text\nwith a second line of words", 1600, 1000,
                            20);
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
    const auto chosen = encode_archive_webp(std::move(c.image));
    const fs::path path = dir.path() / (std::string(c.name) + ".webp");
    fixtures::write_file(path, std::string(chosen.begin(), chosen.end()));
    EXPECT_EQ(fixtures::webp_kind(path), c.kind) << c.name;
    EXPECT_LE(chosen.size(), lossless.size()) << c.name;
    if (std::string(c.kind) == "VP8L") {
      Image reduced = original;
      reduce_text_colours(reduced);
      EXPECT_EQ(fixtures::decode_webp_file(path).rgba, reduced.rgba);
    } else {
      // Pictures keep at least the quality under which text on them loses words.
      EXPECT_GT(chosen.size(), encode_webp(original, false, 50.0f).size()) << c.name;
    }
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

// A text screenshot's palette keeps every colour the page shows, however rare, and gives the
// places left to the shades of anti-aliasing; the most frequent colours alone would spend them
// on shades and turn a small purple badge grey. A light grey panel lies between the black text
// and white, but is flat: it stays itself, not a shade to merge. A 2x one keeps two shades.
TEST(EncodeWebp, TextPaletteKeepsEveryShownColourAndMergesTheShades) {
  using Rgb = std::array<std::uint8_t, 3>;
  const std::uint32_t h = 300;
  const auto badge_at = [](std::size_t i) {
    return std::pair<std::uint32_t, std::uint32_t>(10 + static_cast<std::uint32_t>(i % 15) * 25,
                                                   160 + static_cast<std::uint32_t>(i / 15) * 30);
  };
  const Rgb panel = {240, 240, 240};
  const std::uint32_t panel_y = 250;
  const auto page = [&](std::uint32_t w, const std::vector<Rgb>& badges) {
    // White, with black "text" whose edges are 200 shades of grey, a light blue
    // bar whose last row blends into the white, link-blue "text" with 120 shades of its own, 10 x 10 badges
    // (100 pixels) of the given colours, each with a fringe half-way to white, and a light grey 10 x 10
    // panel.
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
    const auto set = [&](std::uint32_t x, std::uint32_t y, Rgb c) {
      std::copy(c.begin(), c.end(), &img.rgba[(std::size_t{y} * w + x) * 4]);
    };
    for (std::uint32_t y = 0; y < 100; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto grey = static_cast<std::uint8_t>(30 + (x / 8 + y) % 200);
        if (x % 8 < 3) set(x, y, {0, 0, 0});
        if (x % 8 == 3 || x % 8 == 4) set(x, y, {grey, grey, grey});
      }
    for (std::uint32_t y = 100; y < 140; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const int t = y == 139 ? 60 + static_cast<int>(x % 150) : 0;
        set(x, y,
            {static_cast<std::uint8_t>(200 + t * 55 / 255), static_cast<std::uint8_t>(220 + t * 35 / 255),
             255});
      }
    for (std::uint32_t y = 142; y < 152; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto k = static_cast<std::uint8_t>(20 + (x / 6 + y) % 120 * 2);
        if (x % 6 < 2) set(x, y, {0, 0, 238});
        if (x % 6 == 2) set(x, y, {k, k, static_cast<std::uint8_t>(238 + k * 17 / 255)});
      }
    for (std::size_t i = 0; i < badges.size(); ++i) {
      const auto [x0, y0] = badge_at(i);
      for (std::uint32_t y = y0; y < y0 + 12; ++y)
        for (std::uint32_t x = x0; x < x0 + 12; ++x) {
          Rgb c = badges[i];
          if (x == x0 || y == y0 || x == x0 + 11 || y == y0 + 11)
            for (auto& v : c) v = static_cast<std::uint8_t>((v + 255) / 2);
          set(x, y, c);
        }
    }
    for (std::uint32_t y = panel_y; y < panel_y + 10; ++y)
      for (std::uint32_t x = 10; x < 20; ++x) set(x, y, panel);
    return img;
  };
  // Sixteen colours none of which is a blend of two others, nor of white, black and the bar.
  const std::vector<Rgb> sixteen = {{146, 19, 37},   {161, 205, 19},  {190, 18, 237}, {149, 110, 194},
                                    {19, 104, 40},   {212, 87, 30},   {152, 4, 249},  {108, 210, 53},
                                    {219, 248, 107}, {15, 16, 75},    {59, 252, 225}, {192, 3, 88},
                                    {238, 212, 47},  {138, 242, 205}, {174, 102, 4},  {115, 50, 98}};
  const std::vector<Rgb> three = {{166, 38, 164}, {40, 160, 60}, {230, 120, 20}};
  const std::uint32_t hidpi = HIDPI_WIDTH, lodpi = 400;
  const struct {
    const char* name;
    std::uint32_t w;
    std::vector<Rgb> badges;
    std::size_t palette;
  } cases[] = {
      {"2x, three badges", hidpi, three, 8 + ARCHIVE_HIDPI_SHADES},  // white, black, bar, panel, link
      {"2x, sixteen badges", hidpi, sixteen, 21 + ARCHIVE_HIDPI_SHADES},
      {"1x, three badges", lodpi, three, ARCHIVE_TEXT_COLOURS_MANY}};
  for (const auto& c : cases) {
    const std::uint32_t w = c.w;
    const Image original = page(w, c.badges);
    Image reduced = original;
    EXPECT_EQ(reduce_text_colours(reduced), c.palette) << c.name;
    EXPECT_LE(count_colours(reduced, 1000), c.palette) << c.name;
    EXPECT_EQ(lost_colours(original, reduced), 0u) << c.name;
    for (std::size_t i = 0; i < original.rgba.size(); i += 4) {
      const std::uint8_t* o = &original.rgba[i];
      const std::uint8_t* r = &reduced.rgba[i];
      const bool grey = o[0] == o[1] && o[1] == o[2];
      // White, black, the bar and the panel stay exact; a shade of the black text stays grey,
      // whatever badge colour lies nearer.
      if ((grey && (o[0] == 0 || o[0] == 255 || o[0] == panel[0])) || (i / 4 / w >= 100 && i / 4 / w < 139)) {
        ASSERT_EQ(std::memcmp(o, r, 4), 0) << c.name << " pixel " << i / 4;
      }
      if (grey) {
        ASSERT_TRUE(r[0] == r[1] && r[1] == r[2]) << c.name << " pixel " << i / 4;
      }
    }
    for (std::size_t b = 0; b < c.badges.size(); ++b) {
      const auto [x0, y0] = badge_at(b);
      for (std::uint32_t y = y0 + 1; y < y0 + 11; ++y)
        for (std::uint32_t x = x0 + 1; x < x0 + 11; ++x)
          ASSERT_TRUE(
              std::equal(c.badges[b].begin(), c.badges[b].end(), &reduced.rgba[(std::size_t{y} * w + x) * 4]))
              << c.name << " badge " << b;
    }
  }
  // An image too small for any colour to count as shown: twenty colours of a pixel each on white.
  Image tiny{5, 8, std::vector<std::uint8_t>(5 * 8 * 4, 255)};
  for (std::size_t i = 0; i < 20; ++i) tiny.rgba[i * 4] = static_cast<std::uint8_t>(i * 12);
  const Image tiny_original = tiny;
  EXPECT_EQ(reduce_text_colours(tiny), 21u);
  EXPECT_EQ(tiny.rgba, tiny_original.rgba);
  // The check catches what the most frequent colours alone lose: the badges, rarer than the
  // shades, their fringes, and the panel, which turns white although it is a blend of black and white.
  const Image original = page(hidpi, three);
  Image frequent = original;
  reduce_colours(frequent, ARCHIVE_TEXT_COLOURS_FEW);
  EXPECT_EQ(lost_colours(original, frequent), 7u);
}

TEST(EncodeWebp, RefusesImagesWebpCannotHold) {
  EXPECT_THROW(encode_webp(Image{}, true, 80), ImageError);
  Image too_wide{20000, 1, std::vector<std::uint8_t>(20000 * 4)};
  EXPECT_THROW(encode_webp(too_wide, false, 80), ImageError);
}

}  // namespace

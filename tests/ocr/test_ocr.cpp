// The server's OCR: images that are not screenshots of text, headings of every size, options.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fixtures.h"
#include "index/image.h"
#include "index/ocr.h"
#include "index/screenshot_reader.h"

using namespace lumaret::server;

namespace fs = std::filesystem;

TEST(Ocr, RejectsEmptyOrInconsistentImagesAndReadsBlankOnes) {
  auto engine = create_ocr_engine(TESSDATA_DIR);
  EXPECT_THROW(recognize_text(*engine, Image{}), OcrError);
  Image short_pixels{100, 100, std::vector<std::uint8_t>(100 * 99 * 4, 255)};
  EXPECT_THROW(recognize_text(*engine, short_pixels), OcrError);
  // Blank pages, tiny and full-sized, flat dark or fully transparent: nothing to read.
  for (const auto& [w, h, v, a] : {std::tuple{8u, 8u, 255, 255}, std::tuple{1440u, 900u, 30, 255},
                                   std::tuple{2880u, 1800u, 0, 0}, std::tuple{65u, 3000u, 200, 255}}) {
    Image img{w, h, {}};
    img.rgba.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      img.rgba[i] = img.rgba[i + 1] = img.rgba[i + 2] = static_cast<std::uint8_t>(v);
      img.rgba[i + 3] = static_cast<std::uint8_t>(a);
    }
    EXPECT_EQ(recognize_text(*engine, img).find_first_not_of(" \n"), std::string::npos) << w << "x" << h;
  }
}

namespace {

// A page with headings of 64 to 120 px, bold and light, on white and on a coloured band,
// above body text of 14 px, at 1x or 2x, rendered by ImageMagick.
Image render_headings(const fixtures::TempDir& dir, int scale) {
  const auto px = [scale](int v) { return std::to_string(v * scale); };
  const std::string fonts = "/usr/share/fonts/truetype/dejavu/";
  const fs::path png = dir.path() / ("headings@" + std::to_string(scale) + "x.png");
  const int rc = fixtures::run_program({"/usr/bin/convert",
                                        "-size",
                                        px(1440) + "x" + px(900),
                                        "xc:white",
                                        "-font",
                                        fonts + "DejaVuSans-Bold.ttf",
                                        "-pointsize",
                                        px(64),
                                        "-fill",
                                        "#222222",
                                        "-annotate",
                                        "+" + px(40) + "+" + px(90),
                                        "Visible lantern heading",
                                        "-font",
                                        fonts + "DejaVuSans.ttf",
                                        "-pointsize",
                                        px(14),
                                        "-fill",
                                        "#333333",
                                        "-annotate",
                                        "+" + px(40) + "+" + px(130),
                                        "The paragraph below the heading mentions quarry and orchard.",
                                        "-fill",
                                        "#0d6efd",
                                        "-draw",
                                        "rectangle 0," + px(170) + "," + px(1440) + "," + px(420),
                                        "-font",
                                        fonts + "DejaVuSans-Bold.ttf",
                                        "-pointsize",
                                        px(120),
                                        "-fill",
                                        "white",
                                        "-annotate",
                                        "+" + px(40) + "+" + px(320),
                                        "Harbour banner",
                                        "-font",
                                        fonts + "DejaVuSans.ttf",
                                        "-pointsize",
                                        px(15),
                                        "-fill",
                                        "white",
                                        "-annotate",
                                        "+" + px(40) + "+" + px(390),
                                        "Small print on the banner about meadows.",
                                        "-font",
                                        fonts + "DejaVuSans-ExtraLight.ttf",
                                        "-pointsize",
                                        px(96),
                                        "-fill",
                                        "#444444",
                                        "-annotate",
                                        "+" + px(40) + "+" + px(560),
                                        "Quiet morning",
                                        "-font",
                                        fonts + "DejaVuSans.ttf",
                                        "-pointsize",
                                        px(14),
                                        "-fill",
                                        "#333333",
                                        "-annotate",
                                        "+" + px(40) + "+" + px(610),
                                        "A last line of body text with walnut and copper.",
                                        "-alpha",
                                        "off",
                                        "PNG24:" + png.string()});
  if (rc != 0) throw std::runtime_error("ImageMagick could not render the headings page");
  return decode_png(png);
}

}  // namespace

// Large headings used to vanish: their strokes were taken for backgrounds, and next to body
// text enlarged twice Tesseract cut both apart. Every word of every size is read now.
TEST(Ocr, ReadsHeadingsOfEverySizeBesideBodyText) {
  auto engine = create_ocr_engine(TESSDATA_DIR);
  fixtures::TempDir dir;
  for (int scale : {1, 2}) {
    const std::string text = normalize_text(recognize_text(*engine, render_headings(dir, scale)));
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.insert(w);
    for (const char* w : {"visible", "lantern", "heading", "harbour", "banner", "quiet", "morning",
                          "paragraph", "quarry", "orchard", "meadows", "walnut", "copper"})
      EXPECT_TRUE(words.count(w)) << scale << "x: " << w << " missing from: " << text;
  }
}

namespace {

// A row of tags as pages show them: light 11 px words on small dark and coloured pills only a
// few pixels taller than the words, beside body text and a bold heading whose glyphs touch.
Image render_tags(const fixtures::TempDir& dir, int scale) {
  const auto px = [scale](int v) { return std::to_string(v * scale); };
  const std::string fonts = "/usr/share/fonts/truetype/dejavu/";
  std::vector<std::string> args{"/usr/bin/convert",
                                "-size",
                                px(900) + "x" + px(300),
                                "xc:white",
                                "-font",
                                fonts + "DejaVuSans-Bold.ttf",
                                "-pointsize",
                                px(26),
                                "-fill",
                                "#111111",
                                "-annotate",
                                "+" + px(40) + "+" + px(50),
                                "Bookkeeping booklet",
                                "-font",
                                fonts + "DejaVuSans.ttf",
                                "-pointsize",
                                px(14),
                                "-fill",
                                "#333333",
                                "-annotate",
                                "+" + px(40) + "+" + px(90),
                                "Filed under the tags below, with thistle."};
  int x = 40;
  for (const auto& [word, colour] : {std::pair{"story", "#1f2937"}, std::pair{"kind", "#198754"},
                                     std::pair{"london", "#0d6efd"}, std::pair{"harvest", "#6f42c1"}}) {
    const int w = 14 + 7 * static_cast<int>(std::strlen(word));
    for (const std::string& a : {std::string("-fill"), std::string(colour), std::string("-draw"),
                                 "roundrectangle " + px(x) + "," + px(120) + " " + px(x + w) + "," + px(138) +
                                     " " + px(9) + "," + px(9),
                                 std::string("-font"), fonts + "DejaVuSans.ttf", std::string("-pointsize"),
                                 px(11), std::string("-fill"), std::string("white"), std::string("-annotate"),
                                 "+" + px(x + 7) + "+" + px(133), std::string(word)})
      args.push_back(a);
    x += w + 6;
  }
  const fs::path png = dir.path() / ("tags@" + std::to_string(scale) + "x.png");
  args.insert(args.end(), {"-alpha", "off", "PNG24:" + png.string()});
  if (fixtures::run_program(args) != 0) throw std::runtime_error("ImageMagick could not render the tags");
  return decode_png(png);
}

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  std::istringstream in(normalize_text(text));
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

}  // namespace

// Light words on small pills came out of the normalisation white on black, which Tesseract
// does not read; a bold heading beside them must not be turned over with them.
TEST(Ocr, ReadsLightWordsOnSmallTags) {
  auto engine = create_ocr_engine(TESSDATA_DIR);
  fixtures::TempDir dir;
  for (int scale : {1, 2}) {
    const std::string text = recognize_text(*engine, render_tags(dir, scale));
    const auto words = words_of(text);
    for (const char* w : {"story", "kind", "london", "harvest", "bookkeeping", "booklet", "thistle"})
      EXPECT_TRUE(words.count(w)) << scale << "x: " << w << " missing from: " << text;
  }
}

namespace {

// A page taller than a window: a sidebar of links beside paragraphs of 14 px text, with a
// heading between them, rendered by ImageMagick at 1x.
Image render_long_page(const fixtures::TempDir& dir) {
  const std::string fonts = "/usr/share/fonts/truetype/dejavu/";
  const std::string lines[] = {"Orchard ledgers were kept in the granary until the fair of year ",
                               "Every keeper signed the copper book beside the walnut press ",
                               "The harbour pilot counted lanterns along the quarry road ",
                               "Meadow rentals doubled after the river changed its course in "};
  std::vector<std::string> args{"/usr/bin/convert",
                                "-size",
                                "1440x2000",
                                "xc:white",
                                "-fill",
                                "#f1f3f5",
                                "-draw",
                                "rectangle 0,0 240,2000",
                                "-font",
                                fonts + "DejaVuSans.ttf",
                                "-pointsize",
                                "14"};
  for (int i = 0; i < 12; ++i) {
    const std::string y = std::to_string(60 + i * 150);
    args.insert(args.end(),
                {"-fill", "#0d6efd", "-annotate", "+24+" + y, "Section " + std::to_string(i + 1)});
  }
  for (int p = 0; p < 10; ++p) {
    const int y = 60 + p * 190;
    args.insert(args.end(),
                {"-font", fonts + "DejaVuSans-Bold.ttf", "-pointsize", "22", "-fill", "#111111", "-annotate",
                 "+300+" + std::to_string(y), "Chapter " + std::to_string(p + 1) + " records", "-font",
                 fonts + "DejaVuSans.ttf", "-pointsize", "14", "-fill", "#333333"});
    for (int l = 0; l < 4; ++l)
      args.insert(args.end(), {"-annotate", "+300+" + std::to_string(y + 36 + l * 22),
                               lines[l] + std::to_string(1900 + p * 7 + l)});
  }
  const fs::path png = dir.path() / "long-page.png";
  args.insert(args.end(), {"-alpha", "off", "PNG24:" + png.string()});
  if (fixtures::run_program(args) != 0)
    throw std::runtime_error("ImageMagick could not render the long page");
  return decode_png(png);
}

// What a window 900 px high shows of `page` scrolled down by `offset` px.
Image scrolled(const Image& page, std::uint32_t offset) {
  Image window{page.width, 900, {}};
  const auto row = std::size_t{page.width} * 4;
  window.rgba.assign(page.rgba.begin() + static_cast<std::ptrdiff_t>(offset * row),
                     page.rgba.begin() + static_cast<std::ptrdiff_t>((offset + 900) * row));
  return window;
}

}  // namespace

// A page read after a scroll takes the bands it showed before from the cache (at any offset,
// not only a multiple of some tile), and its text is what a reading without the cache gives.
TEST(Ocr, BandsSeenBeforeComeFromTheCacheWithTheSameText) {
  auto engine = create_ocr_engine(TESSDATA_DIR);
  fixtures::TempDir dir;
  const Image page = render_long_page(dir);
  OcrBandCache cache;
  OcrStageTimes first, again;
  const std::string top = recognize_text(*engine, scrolled(page, 0), {}, &first, &cache);
  EXPECT_GT(first.bands, 4);
  EXPECT_EQ(first.bands_cached, 0);
  EXPECT_TRUE(words_of(top).count("granary")) << top;
  EXPECT_EQ(recognize_text(*engine, scrolled(page, 0), {}, &again, &cache), top);
  EXPECT_EQ(again.bands_cached, again.bands);
  for (const std::uint32_t offset : {237u, 481u}) {
    OcrStageTimes times;
    const std::string text = recognize_text(*engine, scrolled(page, offset), {}, &times, &cache);
    EXPECT_GE(times.bands_cached * 3, times.bands) << offset;
    EXPECT_LT(times.bands_cached, times.bands) << offset;
    EXPECT_EQ(text, recognize_text(*engine, scrolled(page, offset))) << offset;
  }
}

// Keys and texts of 6, 5 and 6 bytes in a cache of 12: the third drops the least recently
// used; a text larger than the whole cache is not kept.
TEST(Ocr, BandCacheDropsTheLeastRecentlyUsed) {
  OcrBandCache cache(12);
  cache.store("a", "alpha");
  cache.store("b", "beta");
  EXPECT_EQ(cache.find("a"), "alpha");
  cache.store("c", "gamma");
  EXPECT_EQ(cache.find("b"), std::nullopt);
  EXPECT_EQ(cache.find("a"), "alpha");
  EXPECT_EQ(cache.find("c"), "gamma");
  cache.store("d", "a text longer than the cache");
  EXPECT_EQ(cache.find("d"), std::nullopt);
  EXPECT_EQ(cache.find("a"), "alpha");
}

// After a deletion every cache forgets what it holds, and a reading begun before stores nothing.
TEST(Ocr, ForgettingBandTextsClearsEveryCacheAndReadingsUnderWay) {
  OcrBandCache one, two;
  one.store("a", "alpha");
  two.store("a", "alpha");
  const std::uint64_t begun = one.generation();
  forget_band_texts();
  EXPECT_EQ(one.find("a"), std::nullopt);
  EXPECT_EQ(two.find("a"), std::nullopt);
  one.store("b", "read before the deletion", begun);
  EXPECT_EQ(one.find("b"), std::nullopt);
  one.store("c", "read after it", one.generation());
  EXPECT_EQ(one.find("c"), "read after it");
}

// A screenshot whose page is deleted after its file was read but before its recognition (the
// reading waited for the engine) leaves none of its band texts in the cache; one read without
// a deletion leaves them for the next capture.
TEST(Ocr, AScreenshotDeletedWhileItsReadingWaitedLeavesNoBandTexts) {
  fixtures::TempDir dir;
  const fs::path png = dir.path() / "shot.png";
  fixtures::render_text_png(png, "Quartermaster ledger of the granary\nwith a second paragraph", 1200, 700,
                            20);
  LazyOcrEngine engine(TESSDATA_DIR);
  auto bands_from_cache = [&](OcrBandCache& cache) {
    OcrStageTimes times;
    auto ocr = engine.get();
    EXPECT_TRUE(ocr);
    if (ocr) recognize_text(**ocr, decode_png(png), {}, &times, &cache);
    EXPECT_GT(times.bands, 0);
    return times.bands_cached;
  };
  for (const bool deleted : {false, true}) {
    OcrBandCache cache;
    const ScreenshotReading reading = read_screenshot(engine, png, false, &cache, [&](std::string_view step) {
      if (deleted && step == "decoded") forget_band_texts();
    });
    ASSERT_TRUE(reading.outcome) << deleted;
    EXPECT_TRUE(words_of(reading.outcome->ocr_text).count("granary")) << reading.outcome->ocr_text;
    EXPECT_EQ(bands_from_cache(cache) > 0, !deleted) << deleted;
  }
}

TEST(Ocr, OptionsParseOrFailClearly) {
  const OcrOptions o =
      parse_ocr_options("upscale=1.5,scale2x=0.75,squeeze=1,glyphs=0,split=0,boxes=0,bands=0,ui=1,psm=3");
  EXPECT_FLOAT_EQ(o.upscale_1x, 1.5f);
  EXPECT_FLOAT_EQ(o.scale_2x, 0.75f);
  EXPECT_FLOAT_EQ(o.squeeze, 1.0f);
  EXPECT_FALSE(o.large_glyphs);
  EXPECT_FALSE(o.split_large_text);
  EXPECT_FALSE(o.dark_boxes);
  EXPECT_FALSE(o.bands);
  EXPECT_TRUE(o.read_interface);
  EXPECT_EQ(o.page_seg_mode, 3);
  EXPECT_TRUE(parse_ocr_options("").large_glyphs);
  EXPECT_TRUE(parse_ocr_options("").dark_boxes);
  EXPECT_TRUE(parse_ocr_options("").bands);
  EXPECT_FALSE(parse_ocr_options("").read_interface);
  for (const char* bad : {"upscale", "upscale=", "upscale=x", "upscale=9", "glyphs=2", "boxes=x", "psm=99",
                          "colour=1", "psm=3x", "ui=yes", "squeeze=0.3", "squeeze=1.5", "bands=2"})
    EXPECT_THROW(parse_ocr_options(bad), OcrError) << bad;
}

namespace {

// The tops of real Chromium and Firefox windows as the capture saw them (1600 px wide at 1x,
// 3200 at 2x), with the page below their toolbars.
Image window_top(const std::string& name) { return decode_png(fs::path(WINDOWS_DIR) / (name + ".png")); }

std::uint32_t pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  std::uint32_t c;
  std::memcpy(&c, &image.rgba[(std::size_t{y} * image.width + x) * 4], 4);
  return c;
}

void paint(Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t colour) {
  std::memcpy(&image.rgba[(std::size_t{y} * image.width + x) * 4], &colour, 4);
}

}  // namespace

// The page begins below the line that ends the toolbar, whatever the theme and the bars
// between: the bookmarks bar is the browser's, an info bar below the line is read with the page.
// A page captured without a browser around it, or a window whose top does not show the
// browser's layout for sure, is read whole.
TEST(Ocr, FindsThePageBelowTheBrowsersToolbar) {
  for (const auto& [name, top] : {std::pair{"chromium-light", 87u},
                                  {"chromium-dark-bookmarks", 121u},
                                  {"chromium-info-bar", 87u},
                                  {"chromium-2x", 174u},
                                  {"firefox-light", 85u},
                                  {"firefox-dark-bookmarks", 114u},
                                  {"firefox-popup-bar", 88u},
                                  {"page-without-browser", 0u}})
    EXPECT_EQ(browser_page_top(window_top(name)), top) << name;
  EXPECT_EQ(browser_page_top(decode_png(fs::path(DEMO_DIR) / "chrome.png")), 0u);

  const Image window = window_top("chromium-light");
  const std::uint32_t toolbar = pixel(window, 800, 82), field = pixel(window, 800, 60);
  struct Doubt {
    const char* what;
    void (*change)(Image&, std::uint32_t toolbar, std::uint32_t field);
  };
  for (const Doubt& doubt :
       std::initializer_list<Doubt>{{"no address field",
                                     [](Image&im, std::uint32_t toolbar, std::uint32_t field) {
                                       for (std::uint32_t y = 40; y < 86; ++y)
                                         for (std::uint32_t x = 0; x < im.width; ++x)
                                           if (pixel(im, x, y) == field) paint(im, x, y, toolbar);
                                     }},
                                    {"no tab strip across the top",
                                     [](Image&im, std::uint32_t, std::uint32_t) {
                                       for (std::uint32_t y = 0; y < 8; ++y)
                                         for (std::uint32_t x = 0; x < im.width; ++x)
                                           paint(im, x, y, 0xff000000u | (x * 2654435761u));
                                     }},
                                    {"no line below the toolbar",
                                     [](Image&im, std::uint32_t toolbar, std::uint32_t) {
                                       for (std::uint32_t x = 0; x < im.width; ++x) paint(im, x, 86, toolbar);
                                     }},
                                    {"toolbar's ends covered", [](Image&im, std::uint32_t, std::uint32_t) {
                                       for (std::uint32_t y = 60; y < 86; ++y) paint(im, 6, y, 0xff0000ffu);
                                     }}}) {
    Image changed = window;
    doubt.change(changed, toolbar, field);
    EXPECT_EQ(browser_page_top(changed), 0u) << doubt.what;
  }
}

// Other tabs' titles and the address are left out of the page's text; the page's words stay,
// the nav bar right below the toolbar included. The interface is still read when asked.
TEST(Ocr, LeavesTheBrowsersInterfaceOutOfThePagesText) {
  auto engine = create_ocr_engine(TESSDATA_DIR);
  const Image window = window_top("chromium-light");
  auto words_of = [&](const OcrOptions& options) {
    std::set<std::string> words;
    std::istringstream in(normalize_text(recognize_text(*engine, window, options)));
    for (std::string w; in >> w;) words.insert(w);
    return words;
  };
  OcrOptions whole;
  whole.read_interface = true;
  const auto page = words_of({}), everything = words_of(whole);
  for (const char* w : {"paper", "white", "solutions", "careers", "contact", "sales", "travel", "service"}) {
    EXPECT_TRUE(page.count(w)) << w;
    EXPECT_TRUE(everything.count(w)) << w;
  }
  for (const char* w : {"copper", "walrus", "digest", "amber", "narwhal", "courier"}) {
    EXPECT_FALSE(page.count(w)) << w;
    EXPECT_TRUE(everything.count(w)) << w;
  }
}

#include "index/ocr.h"

#include <dlfcn.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace lumaret::server {

namespace {

// Tesseract's parallel regions ask for fixed team sizes, which omp_set_num_threads()
// cannot lower; on two cores the extra threads make recognition several times slower for
// the same text. Zero active levels makes every parallel region run on its calling thread.
// libgomp comes in with libtesseract, so the symbol is looked up rather than linked; a
// Tesseract built without OpenMP has nothing to limit.
void limit_openmp_to_one_thread() {
  using SetLevels = void (*)(int);
  static const auto set_levels =
      reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set_levels) set_levels(0);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

PixPtr checked(Pix* pix) {
  if (!pix) throw OcrError("out of memory while preparing the image for recognition");
  return PixPtr(pix);
}

// Luminance of the RGBA pixels from row `top` down, alpha blended onto white as Tesseract does
// for a PNG.
PixPtr to_gray(const Image& image, std::uint32_t top) {
  PixPtr pix =
      checked(pixCreate(static_cast<l_int32>(image.width), static_cast<l_int32>(image.height - top), 8));
  const l_int32 wpl = pixGetWpl(pix.get());
  l_uint32* data = pixGetData(pix.get());
  const std::uint8_t* src = image.rgba.data() + std::size_t{top} * image.width * 4;
  for (std::uint32_t y = 0; y < image.height - top; ++y) {
    l_uint32* line = data + static_cast<std::size_t>(y) * wpl;
    for (std::uint32_t x = 0; x < image.width; ++x, src += 4) {
      const unsigned a = src[3];
      // Screenshots are opaque: blending onto white then leaves each channel as it is.
      auto over_white = [a](unsigned c) { return a == 255 ? c : (c * a + 255 * (255 - a) + 127) / 255; };
      const unsigned lum =
          (77 * over_white(src[0]) + 150 * over_white(src[1]) + 29 * over_white(src[2]) + 128) >> 8;
      SET_DATA_BYTE(line, x, lum);
    }
  }
  return pix;
}

// Running maxima over windows of 2r+1 items centred on each of n items, the part of each
// window outside [0, n) left out, by van Herk and Gil-Werman's method: a prefix and a suffix
// maximum per block of 2r+1 items, whatever the window's size. An item is a run of `width`
// bytes (a whole row of pixels when the window runs down the columns), `stride` bytes apart in
// `in` and `out`. `work` is room for the maxima.
void running_max(const std::uint8_t* in, std::uint8_t* out, std::size_t stride, int n, std::size_t width,
                 int r, std::vector<std::uint8_t>& work) {
  const std::size_t k = 2 * static_cast<std::size_t>(r) + 1;
  const std::size_t m = (static_cast<std::size_t>(n) + 2 * r + k - 1) / k * k;
  work.resize((2 * m + 1) * width);
  std::uint8_t* prefix = work.data();
  std::uint8_t* suffix = prefix + m * width;
  std::uint8_t* zero = suffix + m * width;
  std::memset(zero, 0, width);
  // Item j of the windows' sequence is item j - r, and zero (no maximum) outside the input.
  auto item = [&](std::size_t j) {
    return j >= static_cast<std::size_t>(r) && j < static_cast<std::size_t>(n) + static_cast<std::size_t>(r)
               ? in + (j - r) * stride
               : zero;
  };
  for (std::size_t b = 0; b < m; b += k) {
    if (width == 1) {
      // Along a row the running maximum stays in a register rather than going through memory.
      std::uint8_t run = 0;
      for (std::size_t j = b; j < b + k; ++j) prefix[j] = run = std::max(run, *item(j));
      run = 0;
      for (std::size_t j = b + k; j-- > b;) suffix[j] = run = std::max(run, *item(j));
      continue;
    }
    std::memcpy(prefix + b * width, item(b), width);
    for (std::size_t j = b + 1; j < b + k; ++j) {
      std::uint8_t* g = prefix + j * width;
      const std::uint8_t* a = item(j);
      for (std::size_t x = 0; x < width; ++x) g[x] = std::max(g[x - width], a[x]);
    }
    std::memcpy(suffix + (b + k - 1) * width, item(b + k - 1), width);
    for (std::size_t j = b + k - 1; j-- > b;) {
      std::uint8_t* h = suffix + j * width;
      const std::uint8_t* a = item(j);
      for (std::size_t x = 0; x < width; ++x) h[x] = std::max(h[x + width], a[x]);
    }
  }
  // The window of item i is items i .. i + 2r of the sequence: the suffix from the first, the
  // prefix up to the last.
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* h = suffix + static_cast<std::size_t>(i) * width;
    const std::uint8_t* g = prefix + (static_cast<std::size_t>(i) + 2 * r) * width;
    std::uint8_t* o = out + static_cast<std::size_t>(i) * stride;
    for (std::size_t x = 0; x < width; ++x) o[x] = std::max(h[x], g[x]);
  }
}

// Each pixel's maximum over the size x size square centred on it (odd size), as
// pixDilateGray gives it, in less time: the library's takes about 100 ms on a full 2x
// screenshot, on every capture.
PixPtr dilate_square(Pix* src, int size) {
  const int w = pixGetWidth(src), h = pixGetHeight(src), r = size / 2;
  const int wpl = pixGetWpl(src);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w)), maxed(row.size()), work;
  // Along each row, pixel by pixel (leptonica keeps 8-bit pixels as the bytes of 32-bit words
  // in the machine's order)...
  PixPtr across = checked(pixCreate(w, h, 8));
  const l_uint32* sd = pixGetData(src);
  l_uint32* ad = pixGetData(across.get());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) row[static_cast<std::size_t>(x)] = GET_DATA_BYTE(sd + y * wpl, x);
    running_max(row.data(), maxed.data(), 1, w, 1, r, work);
    for (int x = 0; x < w; ++x) SET_DATA_BYTE(ad + y * wpl, x, maxed[static_cast<std::size_t>(x)]);
  }
  // ...then down the columns, a whole row at a time, where the bytes' order does not matter.
  PixPtr out = checked(pixCreate(w, h, 8));
  const std::size_t line = static_cast<std::size_t>(wpl) * 4;
  running_max(reinterpret_cast<const std::uint8_t*>(ad),
              reinterpret_cast<std::uint8_t*>(pixGetData(out.get())), line, h, line, r, work);
  return out;
}

// Flat areas shaped like glyphs: the stroke interiors of bold headings and banners, which
// are wider than the flat-area test's square from about 50 px up. Left as backgrounds, they
// would turn the heading into its own background and wipe it out. An island counts as a glyph
// when it fits a heading word (at most 160 px high and 700 px wide at 1x, at least 16 px
// high) and is not a box: with its holes filled it covers less than 90 % of its bounding box,
// or it is an upright bar ("I", "l", "1"). Buttons, badges and table cells are boxes and
// stay backgrounds.
void drop_glyph_islands(Pix* seedmask) {
  Pixa* pixa = nullptr;
  Boxa* boxa = pixConnComp(seedmask, &pixa, 8);
  if (!boxa) throw OcrError("out of memory while preparing the image for recognition");
  const int n = boxaGetCount(boxa);
  for (int i = 0; i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    boxaGetBoxGeometry(boxa, i, &x, &y, &w, &h);
    if (h < 16 || h > 160 || w > 700) continue;
    PixPtr comp = checked(pixaGetPix(pixa, i, L_CLONE));
    bool glyph = h * 2 >= w * 5 && w <= 30;
    if (!glyph) {
      PixPtr filled = checked(pixFillClosedBorders(comp.get(), 4));
      l_int32 count = 0;
      pixCountPixels(filled.get(), &count, nullptr);
      glyph = count * 10 < w * h * 9;
    }
    if (glyph) pixRasterop(seedmask, x, y, w, h, PIX_DST & PIX_NOT(PIX_SRC), comp.get(), 0, 0);
  }
  boxaDestroy(&boxa);
  pixaDestroy(&pixa);
}

// Text of either polarity made dark on white. Web pages are flat areas of colour with text
// on them: each pixel's distance from the colour of the nearest flat area, stretched by the
// strongest contrast near it, is the text's ink. Nav bars, buttons, badges and dark themes
// thus lose their background and keep their text, and light grey text gets full contrast.
PixPtr normalise_polarity(Pix* gray, int dpr, const OcrOptions& options) {
  const int w = pixGetWidth(gray), h = pixGetHeight(gray);
  // Backgrounds are looked for at 1x: a 2x image is analysed at half size.
  PixPtr small = checked(dpr >= 2 ? pixScaleAreaMap2(gray) : pixClone(gray));
  PixPtr hi = checked(pixDilateGray(small.get(), 3, 3));
  PixPtr lo = checked(pixErodeGray(small.get(), 3, 3));
  PixPtr range = checked(pixAbsDifference(hi.get(), lo.get()));
  // Flat pixels (no change over 3x3) where a 7x7 square of them fits, wider than the
  // strokes of any but huge bold glyphs, and every flat pixel connected to such an area:
  // the gaps between buttons and between lines.
  PixPtr flat = checked(pixThresholdToBinary(range.get(), 3));
  PixPtr big = checked(pixOpenBrick(nullptr, flat.get(), 7, 7));
  PixPtr seedmask = checked(pixSeedfillBinary(nullptr, big.get(), flat.get(), 8));
  if (options.large_glyphs) drop_glyph_islands(seedmask.get());
  // Seeds carry their grey value; 0 means "no seed" to the spreading, so black becomes 1.
  const int sw = pixGetWidth(small.get()), sh = pixGetHeight(small.get());
  PixPtr seeds = checked(pixCreate(sw, sh, 8));
  {
    const l_uint32* sd = pixGetData(small.get());
    const l_uint32* md = pixGetData(seedmask.get());
    l_uint32* od = pixGetData(seeds.get());
    const int swpl = pixGetWpl(small.get()), mwpl = pixGetWpl(seedmask.get()), owpl = pixGetWpl(seeds.get());
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x)
        if (GET_DATA_BIT(md + y * mwpl, x))
          SET_DATA_BYTE(od + y * owpl, x, std::max<int>(GET_DATA_BYTE(sd + y * swpl, x), 1));
  }
  PixPtr bg_small = checked(pixSeedspread(seeds.get(), 8));
  PixPtr bg = checked(dpr >= 2 ? pixExpandReplicate(bg_small.get(), 2) : pixClone(bg_small.get()));
  // The expanded map may be a pixel short of an odd-sized image: its last row and column repeat.
  const int bw = pixGetWidth(bg.get()), bh = pixGetHeight(bg.get());
  PixPtr diff = checked(pixCreate(w, h, 8));
  {
    const l_uint32* gd = pixGetData(gray);
    const l_uint32* bd = pixGetData(bg.get());
    l_uint32* dd = pixGetData(diff.get());
    const int gwpl = pixGetWpl(gray), bwpl = pixGetWpl(bg.get()), dwpl = pixGetWpl(diff.get());
    for (int y = 0; y < h; ++y) {
      const l_uint32* bline = bd + std::min(y, bh - 1) * bwpl;
      for (int x = 0; x < w; ++x) {
        const int g = GET_DATA_BYTE(gd + y * gwpl, x);
        const int b = GET_DATA_BYTE(bline, std::min(x, bw - 1));
        SET_DATA_BYTE(dd + y * dwpl, x, std::abs(g - b));
      }
    }
  }
  // The strongest contrast near each pixel, over a square three tiles wide centred on it: a
  // window that moves with the pixel rather than fixed tiles, so that text is prepared the
  // same wherever a scroll leaves it. Below 64 it is not stretched further, so faint borders
  // and shadows stay faint.
  const int window = 3 * 16 * dpr + 1;
  PixPtr near = dilate_square(diff.get(), window);
  PixPtr out = checked(pixCreate(w, h, 8));
  {
    const l_uint32* dd = pixGetData(diff.get());
    const l_uint32* nd = pixGetData(near.get());
    l_uint32* od = pixGetData(out.get());
    const int dwpl = pixGetWpl(diff.get()), nwpl = pixGetWpl(near.get()), owpl = pixGetWpl(out.get());
    // 255 - min(255, d * 255 / m) for each contrast d and nearby strongest contrast m, worked
    // out once rather than divided out for every pixel.
    static const auto stretch = [] {
      std::array<std::array<std::uint8_t, 256>, 256> t{};
      for (int m = 1; m < 256; ++m)
        for (int d = 0; d < 256; ++d) t[m][d] = static_cast<std::uint8_t>(255 - std::min(255, d * 255 / m));
      return t;
    }();
    for (int y = 0; y < h; ++y) {
      const l_uint32* nline = nd + y * nwpl;
      const l_uint32* dline = dd + y * dwpl;
      l_uint32* oline = od + y * owpl;
      for (int x = 0; x < w; ++x)
        SET_DATA_BYTE(oline, x, stretch[std::max<int>(64, GET_DATA_BYTE(nline, x))][GET_DATA_BYTE(dline, x)]);
    }
  }
  // Where two backgrounds meet (a button's edge, its rounded corners) what is left is the
  // edge's anti-aliasing, never text, which keeps some padding from its box's edge.
  PixPtr bhi = checked(pixDilateGray(bg_small.get(), 3, 3));
  PixPtr blo = checked(pixErodeGray(bg_small.get(), 3, 3));
  PixPtr brange = checked(pixAbsDifference(bhi.get(), blo.get()));
  PixPtr edge = checked(pixThresholdToBinary(brange.get(), 9));  // 1 where the backgrounds agree
  pixInvert(edge.get(), edge.get());
  PixPtr edge3 = checked(pixDilateBrick(nullptr, edge.get(), 3, 3));
  PixPtr mask = checked(dpr >= 2 ? pixExpandBinaryReplicate(edge3.get(), 2, 2) : pixClone(edge3.get()));
  pixSetMasked(out.get(), mask.get(), 255);
  return out;
}

// Badges, chips and tags: light text on a dark pill only a few pixels taller than the text,
// too small for a flat area to fit beside the text. They come out of the normalisation as
// dark boxes with light text, which Tesseract does not read; inside each such box the ink is
// turned back to dark on light. A box counts when it is wider than tall, at most 40 px high
// at 1x, fills nearly all of its bounding box once its holes are filled, and holds at least
// two holes (glyphs), all clear of its edges: bold glyphs that touch never fill their box
// like that.
void invert_dark_boxes(Pix* norm, int dpr) {
  PixPtr ink = checked(pixThresholdToBinary(norm, 128));
  Pixa* pixa = nullptr;
  Boxa* boxa = pixConnComp(ink.get(), &pixa, 8);
  if (!boxa) throw OcrError("out of memory while preparing the image for recognition");
  l_uint32* nd = pixGetData(norm);
  const int nwpl = pixGetWpl(norm);
  const int n = boxaGetCount(boxa);
  for (int i = 0; i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    boxaGetBoxGeometry(boxa, i, &x, &y, &w, &h);
    if (h < 10 * dpr || h > 40 * dpr || w * 2 < h * 3 || w > 400 * dpr) continue;
    PixPtr comp = checked(pixaGetPix(pixa, i, L_CLONE));
    PixPtr filled = checked(pixFillClosedBorders(comp.get(), 4));
    l_int32 area = 0;
    pixCountPixels(filled.get(), &area, nullptr);
    if (area * 100 < w * h * 85) continue;
    PixPtr holes = checked(pixXor(nullptr, filled.get(), comp.get()));
    Boxa* hb = pixConnCompBB(holes.get(), 4);
    if (!hb) throw OcrError("out of memory while preparing the image for recognition");
    const int nh = boxaGetCount(hb);
    bool inside = nh >= 2;
    l_int32 hx0 = w, hy0 = h, hx1 = 0, hy1 = 0;
    for (int j = 0; j < nh && inside; ++j) {
      l_int32 bx = 0, by = 0, bw = 0, bh = 0;
      boxaGetBoxGeometry(hb, j, &bx, &by, &bw, &bh);
      hx0 = std::min(hx0, bx), hy0 = std::min(hy0, by), hx1 = std::max(hx1, bx + bw),
      hy1 = std::max(hy1, by + bh);
    }
    boxaDestroy(&hb);
    const int m = 2 * dpr;
    if (!inside || hx0 < m || hy0 < m || hx1 > w - m || hy1 > h - m) continue;
    // The box's holes turned over and its own pixels made white: the contrast stretch may
    // have left part of the pill grey (next to darker text), which would be read as ink.
    const l_uint32* fd = pixGetData(filled.get());
    const l_uint32* cd = pixGetData(comp.get());
    const int fwpl = pixGetWpl(filled.get()), cwpl = pixGetWpl(comp.get());
    for (int yy = 0; yy < h; ++yy) {
      l_uint32* line = nd + static_cast<std::size_t>(y + yy) * nwpl;
      for (int xx = 0; xx < w; ++xx) {
        if (!GET_DATA_BIT(fd + yy * fwpl, xx)) continue;
        SET_DATA_BYTE(line, x + xx,
                      GET_DATA_BIT(cd + yy * cwpl, xx) ? 255 : 255 - GET_DATA_BYTE(line, x + xx));
      }
    }
  }
  boxaDestroy(&boxa);
  pixaDestroy(&pixa);
}

// Thin horizontal and vertical rules (underlines, borders, table lines) turned white: glyphs
// that touch an underline are misread, and a border beside a word reads as "|" or "l".
void remove_rules(Pix* norm, int dpr) {
  PixPtr ink = checked(pixThresholdToBinary(norm, 128));
  // Shorter runs may be the thin bar of a serif heading's glyph.
  const int hlen = 30 * dpr, vlen = 30 * dpr;
  const int thick = dpr;  // rules are pixel-snapped: 1 px at 1x, 2 px at 2x; stems are wider
  PixPtr hruns = checked(pixOpenCompBrick(nullptr, ink.get(), hlen, 1));
  PixPtr vthick = checked(pixOpenBrick(nullptr, ink.get(), 1, thick + 1));
  PixPtr hline = checked(pixSubtract(nullptr, hruns.get(), vthick.get()));
  PixPtr vruns = checked(pixOpenCompBrick(nullptr, ink.get(), 1, vlen));
  PixPtr hthick = checked(pixOpenBrick(nullptr, ink.get(), thick + 1, 1));
  PixPtr vline = checked(pixSubtract(nullptr, vruns.get(), hthick.get()));
  PixPtr lines = checked(pixOr(nullptr, hline.get(), vline.get()));
  // The anti-aliased fringe of a rule goes with it.
  PixPtr grown = checked(pixDilateBrick(nullptr, lines.get(), 3, 3));
  PixPtr wipe = checked(pixAnd(nullptr, grown.get(), ink.get()));
  pixSetMasked(norm, wipe.get(), 255);
}

// Text from about 55 px up (headings, banners, hero text) moved out of the prepared image
// into one of its own. Next to 1x body text enlarged twice, such glyphs are several hundred
// pixels high: Tesseract's line finder then cuts the small lines around them into pieces and
// misreads the large ones. Returns the large text's image (null when there is none), at the
// size Tesseract reads it best, and whitens it in `norm`.
PixPtr split_large_text(Pix* norm, int dpr) {
  PixPtr ink = checked(pixThresholdToBinary(norm, 128));
  Boxa* boxes = pixConnCompBB(ink.get(), 8);
  if (!boxes) throw OcrError("out of memory while preparing the image for recognition");
  struct Rect {
    int x, y, w, h;
    int line = 0;  // for a moved glyph: the height of the large glyph whose words it belongs to
  };
  // Glyphs of small text stay where they are; only those at least a third of the smallest
  // large glyph's height are looked at.
  std::vector<Rect> candidates;
  std::vector<std::size_t> moved;
  const int n = boxaGetCount(boxes);
  for (int i = 0; i < n; ++i) {
    Rect r{};
    boxaGetBoxGeometry(boxes, i, &r.x, &r.y, &r.w, &r.h);
    if (r.h * 3 < 40 * dpr) continue;
    // Taller than 200 px at 1x is a picture, not a glyph.
    if (r.h >= 40 * dpr && r.h <= 200 * dpr && r.w <= 1000 * dpr) {
      r.line = r.h;
      moved.push_back(candidates.size());
    }
    candidates.push_back(r);
  }
  boxaDestroy(&boxes);
  if (moved.empty()) return nullptr;
  // The rest of the large glyphs' words: lower-case letters and the like, on the same line as
  // a moved glyph, near it and at least a third of its line's height, found glyph by glyph.
  for (std::size_t next = 0; next < moved.size(); ++next) {
    const Rect z = candidates[moved[next]];
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      Rect& c = candidates[i];
      if (c.line) continue;
      const int cx = c.x + c.w / 2, cy = c.y + c.h / 2;
      if (c.h * 3 >= z.line && cx >= z.x - z.line && cx <= z.x + z.w + z.line && cy >= z.y - z.line / 5 &&
          cy <= z.y + z.h + z.line / 5) {
        c.line = z.line;
        moved.push_back(i);
      }
    }
  }
  const int w = pixGetWidth(norm), h = pixGetHeight(norm);
  PixPtr large = checked(pixCreate(w, h, 8));
  pixSetAllArbitrary(large.get(), 255);
  int x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (const std::size_t i : moved) {
    const Rect& c = candidates[i];
    // With the glyph's anti-aliased fringe.
    const int m = 2 * dpr;
    const int bx = std::max(0, c.x - m), by = std::max(0, c.y - m);
    const int bw = std::min(w, c.x + c.w + m) - bx, bh = std::min(h, c.y + c.h + m) - by;
    pixRasterop(large.get(), bx, by, bw, bh, PIX_SRC, norm, bx, by);
    pixRasterop(norm, bx, by, bw, bh, PIX_SET, nullptr, 0, 0);
    x0 = std::min(x0, bx), y0 = std::min(y0, by), x1 = std::max(x1, bx + bw), y1 = std::max(y1, by + bh);
  }
  // Only the part that holds it, with a margin, at half the size of a 1x screenshot: glyphs of
  // 25 to 60 px.
  const int margin = 16 * dpr;
  x0 = std::max(0, x0 - margin), y0 = std::max(0, y0 - margin);
  x1 = std::min(w, x1 + margin), y1 = std::min(h, y1 + margin);
  Box* box = boxCreate(x0, y0, x1 - x0, y1 - y0);
  PixPtr crop = checked(pixClipRectangle(large.get(), box, nullptr));
  boxDestroy(&box);
  const float f = 0.5f / static_cast<float>(dpr);
  return checked(pixScaleAreaMap(crop.get(), f, f));
}

// The image Tesseract reads, from the grey image of a screenshot at `dpr`: dark text on
// white, small text enlarged (with interpolation that keeps edges smooth); large text, if any,
// in `large`.
PixPtr prepare_gray(PixPtr gray, int dpr, const OcrOptions& options, PixPtr* large) {
  // Too small for the background analysis (a tile of it): read as it is.
  if (pixGetWidth(gray.get()) < 64 || pixGetHeight(gray.get()) < 64) return gray;
  PixPtr norm = normalise_polarity(gray.get(), dpr, options);
  gray.reset();
  if (options.dark_boxes) invert_dark_boxes(norm.get(), dpr);
  remove_rules(norm.get(), dpr);
  if (options.split_large_text) *large = split_large_text(norm.get(), dpr);
  const float scale = dpr == 1 ? options.upscale_1x : options.scale_2x;
  const float sx = scale * options.squeeze, sy = scale;
  if (sx == 1.0f && sy == 1.0f) return norm;
  // Interpolation keeps edges smooth; well below half size it would alias.
  if (sx >= 0.7f && sy >= 0.7f) return checked(pixScaleGrayLI(norm.get(), sx, sy));
  return checked(pixScaleAreaMap(norm.get(), sx, sy));
}

// A rectangle of the prepared image.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Ink: what the prepared image's text is made of (it is dark on white).
constexpr int INK_BELOW = 160;
constexpr int BAND_MARGIN = 16;

// Whether row y holds no ink from x0 to x1 (exclusive), and column x from y0 to y1.
bool row_is_blank(Pix* pix, int y, int x0, int x1) {
  const l_uint32* line = pixGetData(pix) + static_cast<std::size_t>(y) * pixGetWpl(pix);
  for (int x = x0; x < x1; ++x)
    if (GET_DATA_BYTE(line, x) < INK_BELOW) return false;
  return true;
}

bool column_is_blank(Pix* pix, int x, int y0, int y1) {
  const l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (int y = y0; y < y1; ++y)
    if (GET_DATA_BYTE(data + static_cast<std::size_t>(y) * wpl, x) < INK_BELOW) return false;
  return true;
}

// The stretches of [0, n) that hold ink, split where at least `gap` blank lines in a row
// part them; blank lines at either end are left out.
std::vector<std::pair<int, int>> stretches(const std::vector<bool>& blank, int gap) {
  std::vector<std::pair<int, int>> out;
  const int n = static_cast<int>(blank.size());
  int i = 0;
  while (i < n) {
    while (i < n && blank[i]) ++i;
    if (i == n) break;
    int begin = i, end = i, run = 0;
    for (; i < n; ++i) {
      if (!blank[i]) {
        end = i + 1, run = 0;
      } else if (++run >= gap) {
        break;
      }
    }
    out.emplace_back(begin, end);
  }
  return out;
}

// How the prepared image is cut into bands, in its pixels.
struct BandCuts {
  int row_gap = 24;       // blank rows that part two bands: paragraphs, not lines
  int column_gap = 48;    // blank columns that part two columns
  int column_from = 200;  // the least height of a band cut into columns: a page's columns,
                          // not a table's row or a line's words
  int least_height = 8;   // below this a band holds rules and dots, not text
};

// The prepared image cut into bands: stretches of rows parted by blank rows; tall ones cut
// again into columns parted by blank columns (a sidebar beside the page's text), and so on a
// few levels down. Each band is its ink's bounding box. Cuts depend only on the ink near
// them, so the rest of a page keeps its bands when the page scrolls or changes in one place.
void cut_bands(Pix* pix, Rect region, const BandCuts& cuts, int depth, std::vector<Rect>& out) {
  std::vector<bool> blank_rows(region.h);
  for (int y = 0; y < region.h; ++y)
    blank_rows[y] = row_is_blank(pix, region.y + y, region.x, region.x + region.w);
  for (const auto& [r0, r1] : stretches(blank_rows, cuts.row_gap)) {
    const int y0 = region.y + r0, y1 = region.y + r1;
    if (y1 - y0 < cuts.least_height) continue;
    std::vector<bool> blank_columns(region.w);
    for (int x = 0; x < region.w; ++x) blank_columns[x] = column_is_blank(pix, region.x + x, y0, y1);
    const auto columns =
        stretches(blank_columns, y1 - y0 >= cuts.column_from ? cuts.column_gap : region.w + 1);
    for (const auto& [c0, c1] : columns) {
      const Rect piece{region.x + c0, y0, c1 - c0, y1 - y0};
      if (columns.size() > 1 && depth < 3)
        cut_bands(pix, piece, cuts, depth + 1, out);
      else
        out.push_back(piece);
    }
  }
}

// The cache's key for a band: how it is read, its size, and a 128-bit hash of its pixels (two
// independent 64-bit lanes).
std::string band_key(Pix* band, const std::string& reading) {
  auto mix = [](std::uint64_t h) {
    h ^= h >> 33, h *= 0xff51afd7ed558ccdULL, h ^= h >> 33, h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
  };
  const int w = pixGetWidth(band), h = pixGetHeight(band), wpl = pixGetWpl(band);
  const l_uint32* data = pixGetData(band);
  std::uint64_t h1 = 0x9e3779b97f4a7c15ULL, h2 = 0xc2b2ae3d27d4eb4fULL;
  for (int y = 0; y < h; ++y) {
    const l_uint32* line = data + static_cast<std::size_t>(y) * wpl;
    for (int x = 0; x < w; ++x) {
      const std::uint64_t v = GET_DATA_BYTE(line, x);
      h1 = (h1 ^ v) * 0x100000001b3ULL;
      h2 = (h2 + v + 1) * 0x4cf5ad432745937fULL, h2 ^= h2 >> 31;
    }
    h1 = mix(h1 + static_cast<std::uint64_t>(y)), h2 = mix(h2 ^ static_cast<std::uint64_t>(y));
  }
  std::string key = reading;
  auto put = [&key](std::uint64_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(mix(h1)), put(mix(h2 ^ h1));
  put((static_cast<std::uint64_t>(w) << 32) | static_cast<std::uint32_t>(h));
  return key;
}

// What decides how a band is read, for the cache's keys.
std::string reading_of(const OcrOptions& o) {
  std::string r = std::to_string(o.upscale_1x) + ',' + std::to_string(o.scale_2x) + ',' +
                  std::to_string(o.squeeze) + ',' + std::to_string(o.large_glyphs) +
                  std::to_string(o.split_large_text) + std::to_string(o.dark_boxes) + ',' +
                  std::to_string(o.page_seg_mode);
  for (const auto& [name, value] : o.variables) r += ',' + name + '=' + value;
  return r + ';';
}

// Sparse text: a page's words stand in nav bars, buttons, table cells and sidebars, not in
// one column; the page layout analysis drops boxed and scattered words that this finds.
// The prepared image has no light-on-dark text left, so lines are not retried inverted.
void configure(tesseract::TessBaseAPI& engine, const OcrOptions& options) {
  engine.SetPageSegMode(static_cast<tesseract::PageSegMode>(options.page_seg_mode));
  for (const auto& [name, value] : options.variables)
    if (!engine.SetVariable(name.c_str(), value.c_str()))
      throw OcrError("unknown Tesseract variable " + name);
  engine.SetVariable("tessedit_do_invert", "0");
}

// The text of the image set on the engine, which is cleared. With `times`, binarisation and
// layout analysis are run (and timed) on their own first; recognition reuses their results.
std::string read_set_image(tesseract::TessBaseAPI& engine, OcrStageTimes* times) {
  if (times) {
    const double t0 = thread_cpu_seconds();
    Pix* binary = engine.GetThresholdedImage();
    pixDestroy(&binary);
    const double t1 = thread_cpu_seconds();
    delete engine.AnalyseLayout();
    times->threshold += t1 - t0;
    times->layout += thread_cpu_seconds() - t1;
  }
  std::unique_ptr<char[]> text(engine.GetUTF8Text());
  engine.Clear();
  if (!text) throw OcrError("Tesseract could not recognise the image");
  return text.get();
}

}  // namespace

namespace {

// One row of the window's top: the colour that fills it, when one colour covers nearly all of it.
struct RowFill {
  std::uint32_t colour = 0;
  bool uniform = false;
};

RowFill row_fill(const Image& image, std::uint32_t y) {
  const std::uint8_t* row = image.rgba.data() + std::size_t{y} * image.width * 4;
  auto at = [row](std::uint32_t x) {
    std::uint32_t c;
    std::memcpy(&c, row + std::size_t{x} * 4, 4);
    return c;
  };
  // The majority colour, if there is one, then its share. A window's frame and a toolbar
  // line's rounded ends leave a few pixels of other colours.
  std::uint32_t candidate = at(0), votes = 0;
  for (std::uint32_t x = 0; x < image.width; ++x) {
    const std::uint32_t c = at(x);
    if (votes == 0) candidate = c;
    votes += c == candidate ? 1 : -1u;
  }
  std::uint32_t same = 0;
  for (std::uint32_t x = 0; x < image.width; ++x) same += at(x) == candidate;
  return {candidate, same * 50 >= image.width * 49};
}

// The longest run of one colour other than the two backgrounds in a row, in pixels.
std::uint32_t longest_field(const Image& image, std::uint32_t y, std::uint32_t background,
                            std::uint32_t strip) {
  const std::uint8_t* row = image.rgba.data() + std::size_t{y} * image.width * 4;
  std::uint32_t best = 0, run = 0, last = 0;
  for (std::uint32_t x = 0; x < image.width; ++x) {
    std::uint32_t c;
    std::memcpy(&c, row + std::size_t{x} * 4, 4);
    run = x > 0 && c == last ? run + 1 : 1;
    last = c;
    if (c != background && c != strip) best = std::max(best, run);
  }
  return best;
}

}  // namespace

std::uint32_t browser_page_top(const Image& image) {
  if (image.width < 400 || image.height < 200 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return 0;
  // Tab strip, toolbar, bookmarks bar: under 160 px at 1x, 320 at 2x, and never half the window.
  const std::uint32_t limit = std::min<std::uint32_t>(image.height / 2, 320);
  std::vector<RowFill> rows(limit);
  for (std::uint32_t y = 0; y < limit; ++y) rows[y] = row_fill(image, y);
  // The tab strip's own background across the window's top.
  std::optional<std::uint32_t> strip;
  for (std::uint32_t y = 0; y < 3 && !strip; ++y)
    if (rows[y].uniform && rows[y + 1].uniform && rows[y + 1].colour == rows[y].colour)
      strip = rows[y].colour;
  if (!strip) return 0;
  for (std::uint32_t s = 48; s + 4 < limit; ++s) {
    // The toolbar's band (or the bookmarks bar's, which shares its colour): at least three
    // rows of one colour, other than the tab strip's...
    const RowFill& band = rows[s - 1];
    if (!band.uniform || band.colour == *strip) continue;
    if (!(rows[s - 2].uniform && rows[s - 2].colour == band.colour && rows[s - 3].uniform &&
          rows[s - 3].colour == band.colour))
      continue;
    // ...ended by a line of one to three rows of other colours, after which the page begins
    // (a band of another colour that merely starts here is no line).
    std::uint32_t t = 0;
    for (std::uint32_t k = 1; k <= 3 && t == 0; ++k) {
      const RowFill& last = rows[s + k - 1];
      if (!last.uniform || last.colour == band.colour) break;
      if (!rows[s + k].uniform || rows[s + k].colour != last.colour) t = k;
    }
    if (t == 0) continue;
    // Above the band, within the toolbar, the address field: one colour across at least a
    // quarter of the window but not all of it, apart from the band's and the tab strip's. Every
    // row from there down to the line has the band's colour at both ends, inside the window's
    // frame (the line's ends, when they are not its colour).
    const auto pixel = [&image](std::uint32_t x, std::uint32_t y) {
      std::uint32_t c;
      std::memcpy(&c, image.rgba.data() + (std::size_t{y} * image.width + x) * 4, 4);
      return c;
    };
    std::uint32_t left = 0, right = 0;
    while (left < image.width / 100 && pixel(left, s) != rows[s].colour) ++left;
    while (right < image.width / 100 && pixel(image.width - 1 - right, s) != rows[s].colour) ++right;
    const std::uint32_t x0 = left + 2, x1 = image.width - 3 - right;
    bool address = false;
    for (std::uint32_t y = s - 1; y >= 4 && !address; --y) {
      if (pixel(x0, y) != band.colour || pixel(x1, y) != band.colour) break;
      if (rows[y].uniform) continue;
      const std::uint32_t field = longest_field(image, y, band.colour, *strip);
      address = field * 4 >= image.width && field * 10 < image.width * 9;
    }
    if (address) return s + t;
    // The first line below the tab strip is the toolbar's; a later one is the page's own.
    return 0;
  }
  return 0;
}

std::unique_ptr<tesseract::TessBaseAPI> create_ocr_engine(const std::string& tessdata_prefix) {
  limit_openmp_to_one_thread();
  const auto model = std::filesystem::path(tessdata_prefix) / "eng.traineddata";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec))
    throw OcrError("the English OCR model is missing: " + model.string());
  auto engine = std::make_unique<tesseract::TessBaseAPI>();
  if (engine->Init(tessdata_prefix.c_str(), "eng") != 0)
    throw OcrError("Tesseract could not load the English model from " + tessdata_prefix);
  // Full page layout analysis, as the command line does by default: a screenshot holds
  // columns, bars and panels, not one uniform block of text (the library's default).
  engine->SetPageSegMode(tesseract::PSM_AUTO);
  // Resolution estimates and similar chatter would otherwise go to the server's stderr.
  engine->SetVariable("debug_file", "/dev/null");
  // So would the image library's complaints about empty regions during layout analysis.
  setMsgSeverity(L_SEVERITY_NONE);
  configure(*engine, OcrOptions{});
  return engine;
}

OcrOptions parse_ocr_options(const std::string& text) {
  OcrOptions o;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    try {
      std::size_t used = 0;
      if (key == "upscale") {
        o.upscale_1x = std::stof(value, &used);
        if (!(o.upscale_1x >= 0.25f && o.upscale_1x <= 4.0f)) used = 0;
      } else if (key == "glyphs" && (value == "0" || value == "1")) {
        o.large_glyphs = value == "1";
        used = 1;
      } else if (key == "scale2x") {
        o.scale_2x = std::stof(value, &used);
        if (!(o.scale_2x >= 0.25f && o.scale_2x <= 2.0f)) used = 0;
      } else if (key == "ui" && (value == "0" || value == "1")) {
        o.read_interface = value == "1";
        used = 1;
      } else if (key == "squeeze") {
        o.squeeze = std::stof(value, &used);
        if (!(o.squeeze >= 0.5f && o.squeeze <= 1.0f)) used = 0;
      } else if (key == "split" && (value == "0" || value == "1")) {
        o.split_large_text = value == "1";
        used = 1;
      } else if (key == "boxes" && (value == "0" || value == "1")) {
        o.dark_boxes = value == "1";
        used = 1;
      } else if (key == "bands" && (value == "0" || value == "1")) {
        o.bands = value == "1";
        used = 1;
      } else if (key == "var" && value.find(':') != std::string::npos) {
        o.variables.emplace_back(value.substr(0, value.find(':')), value.substr(value.find(':') + 1));
        used = value.size();
      } else if (key == "psm") {
        o.page_seg_mode = std::stoi(value, &used);
        if (o.page_seg_mode < 0 || o.page_seg_mode >= tesseract::PSM_COUNT) used = 0;
      }
      if (used != value.size() || value.empty()) throw OcrError("");
    } catch (const std::exception&) {
      throw OcrError("bad OCR option '" + item + "'");
    }
  }
  return o;
}

std::string recognize_text(tesseract::TessBaseAPI& engine, const Image& image, const OcrOptions& options,
                           OcrStageTimes* times, OcrBandCache* cache, std::optional<std::uint64_t> begun_in) {
  limit_openmp_to_one_thread();
  if (times) *times = {};
  const double start = thread_cpu_seconds();
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    throw OcrError("the image to recognise is empty or its pixels do not match its size");
  // Texts of a reading that a clearing of the cache overtakes are not stored.
  const std::uint64_t generation = !cache ? 0 : begun_in ? *begun_in : cache->generation();
  configure(engine, options);
  const std::uint32_t top = options.read_interface ? 0 : browser_page_top(image);
  // Screenshots come at 1x or at 2x (Retina); glyph and rule sizes are in 1x pixels.
  const int dpr = image.width >= HIDPI_WIDTH ? 2 : 1;
  PixPtr large;
  PixPtr pix = prepare_gray(to_gray(image, top), dpr, options, &large);
  const double prepared = thread_cpu_seconds();
  if (times) times->prepare = prepared - start;
  const std::string reading = cache ? reading_of(options) : std::string();
  // Reads a prepared image whole, or band by band with the cache.
  auto read = [&](PixPtr image_read) {
    if (!options.bands) {
      engine.SetImage(image_read.get());
      image_read.reset();  // the engine keeps its own copy
      return read_set_image(engine, times);
    }
    std::vector<Rect> bands;
    cut_bands(image_read.get(), Rect{0, 0, pixGetWidth(image_read.get()), pixGetHeight(image_read.get())},
              BandCuts{}, 0, bands);
    std::string out;
    for (const Rect& r : bands) {
      Box* box = boxCreate(r.x, r.y, r.w, r.h);
      PixPtr ink = checked(pixClipRectangle(image_read.get(), box, nullptr));
      boxDestroy(&box);
      // A white margin, as Tesseract needs around a line to read its first and last glyphs;
      // the band's surroundings might hold a neighbour's edge.
      PixPtr band = checked(pixAddBorder(ink.get(), BAND_MARGIN, 255));
      std::string key;
      if (cache) {
        key = band_key(band.get(), reading);
        if (std::optional<std::string> known = cache->find(key)) {
          if (times) ++times->bands_cached;
          out += *known;
          continue;
        }
      }
      engine.SetImage(band.get());
      std::string text = read_set_image(engine, times);
      if (cache) cache->store(key, text, generation);
      out += text;
    }
    if (times) times->bands += static_cast<int>(bands.size());
    return out;
  };
  std::string out = read(std::move(pix));
  if (large) out += read(std::move(large));
  if (times) times->recognize = thread_cpu_seconds() - prepared;
  return out;
}

}  // namespace lumaret::server

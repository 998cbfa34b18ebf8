#include "prototype.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace ocrbench {
namespace {

struct PixFree {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

PixPtr to_gray(Pix* pix) {
  const int d = pixGetDepth(pix);
  if (d == 8 && !pixGetColormap(pix)) return PixPtr(pixClone(pix));
  if (d == 32) return PixPtr(pixConvertRGBToLuminance(pix));
  return PixPtr(pixConvertTo8(pix, 0));
}

// Text of either polarity made dark on white: each pixel's distance from the colour of the
// nearest flat background region, stretched by the strongest contrast around it. Nav bars,
// buttons and dark themes lose their background; only the text on them stays.
PixPtr normalise_polarity(Pix* gray, int dpr, bool reconstruct, bool wipe_edges) {
  const int w = pixGetWidth(gray), h = pixGetHeight(gray);
  // Backgrounds are looked for at 1x: a 2x image is analysed at half size.
  PixPtr small(dpr >= 2 ? pixScaleAreaMap2(gray) : pixClone(gray));
  PixPtr hi(pixDilateGray(small.get(), 3, 3));
  PixPtr lo(pixErodeGray(small.get(), 3, 3));
  PixPtr range(pixAbsDifference(hi.get(), lo.get()));
  // Flat pixels, kept where a 7x7 square of them fits: wider than any glyph stroke.
  PixPtr flat(pixThresholdToBinary(range.get(), 3));  // 1 where range < 3
  PixPtr big(pixOpenBrick(nullptr, flat.get(), 7, 7));
  // ...and every flat pixel connected to such an area: gaps between buttons and lines.
  PixPtr seedmask(reconstruct ? pixSeedfillBinary(nullptr, big.get(), flat.get(), 8) : pixClone(big.get()));
  // Seeds carry their grey value; 0 means "no seed" to the spreading, so black becomes 1.
  PixPtr seeds(pixCreate(pixGetWidth(small.get()), pixGetHeight(small.get()), 8));
  {
    const int sw = pixGetWidth(small.get()), sh = pixGetHeight(small.get());
    l_uint32* sd = pixGetData(small.get());
    l_uint32* md = pixGetData(seedmask.get());
    l_uint32* od = pixGetData(seeds.get());
    const int swpl = pixGetWpl(small.get()), mwpl = pixGetWpl(seedmask.get()), owpl = pixGetWpl(seeds.get());
    for (int y = 0; y < sh; ++y) {
      for (int x = 0; x < sw; ++x) {
        if (!GET_DATA_BIT(md + y * mwpl, x)) continue;
        const int v = GET_DATA_BYTE(sd + y * swpl, x);
        SET_DATA_BYTE(od + y * owpl, x, std::max(v, 1));
      }
    }
  }
  PixPtr bg_small(pixSeedspread(seeds.get(), 8));
  PixPtr bg(dpr >= 2 ? pixExpandReplicate(bg_small.get(), 2) : pixClone(bg_small.get()));
  // The expanded map may be a pixel short or long of an odd-sized image.
  PixPtr diff(pixCreate(w, h, 8));
  const int bw = pixGetWidth(bg.get()), bh = pixGetHeight(bg.get());
  {
    l_uint32* gd = pixGetData(gray);
    l_uint32* bd = pixGetData(bg.get());
    l_uint32* dd = pixGetData(diff.get());
    const int gwpl = pixGetWpl(gray), bwpl = pixGetWpl(bg.get()), dwpl = pixGetWpl(diff.get());
    for (int y = 0; y < h; ++y) {
      const int by = std::min(y, bh - 1);
      for (int x = 0; x < w; ++x) {
        const int g = GET_DATA_BYTE(gd + y * gwpl, x);
        const int b = GET_DATA_BYTE(bd + by * bwpl, std::min(x, bw - 1));
        SET_DATA_BYTE(dd + y * dwpl, x, std::abs(g - b));
      }
    }
  }
  // The strongest contrast near each pixel, per tile, smoothed over neighbouring tiles.
  const int tile = 16 * dpr;
  PixPtr tmax(pixScaleGrayMinMax(diff.get(), tile, tile, L_CHOOSE_MAX));
  PixPtr tmax3(pixDilateGray(tmax.get(), 3, 3));
  const int tw = pixGetWidth(tmax3.get()), th = pixGetHeight(tmax3.get());
  PixPtr out(pixCreate(w, h, 8));
  {
    l_uint32* dd = pixGetData(diff.get());
    l_uint32* td = pixGetData(tmax3.get());
    l_uint32* od = pixGetData(out.get());
    const int dwpl = pixGetWpl(diff.get()), twpl = pixGetWpl(tmax3.get()), owpl = pixGetWpl(out.get());
    for (int y = 0; y < h; ++y) {
      const int ty = std::min(y / tile, th - 1);
      for (int x = 0; x < w; ++x) {
        const int m = std::max(64, static_cast<int>(GET_DATA_BYTE(td + ty * twpl, std::min(x / tile, tw - 1))));
        const int d = GET_DATA_BYTE(dd + y * dwpl, x);
        SET_DATA_BYTE(od + y * owpl, x, 255 - std::min(255, d * 255 / m));
      }
    }
  }
  if (wipe_edges) {
    // Where two backgrounds meet (a button's edge, its rounded corners), what is left is the
    // edge's own anti-aliasing, never text: text keeps some padding from its box's edge.
    PixPtr bhi(pixDilateGray(bg_small.get(), 3, 3));
    PixPtr blo(pixErodeGray(bg_small.get(), 3, 3));
    PixPtr brange(pixAbsDifference(bhi.get(), blo.get()));
    PixPtr edge(pixThresholdToBinary(brange.get(), 9));  // 1 where the backgrounds agree
    pixInvert(edge.get(), edge.get());
    PixPtr edge3(pixDilateBrick(nullptr, edge.get(), 3, 3));
    PixPtr mask(dpr >= 2 ? pixExpandBinaryReplicate(edge3.get(), 2, 2) : pixClone(edge3.get()));
    pixSetMasked(out.get(), mask.get(), 255);
  }
  return out;
}

// Thin horizontal and vertical rules (underlines, borders, table lines) turned white: glyphs
// touching an underline are misread, and a border beside a word reads as "|" or "l".
void remove_rules(Pix* norm, int dpr) {
  PixPtr ink(pixThresholdToBinary(norm, 128));
  // Shorter runs may be the thin bar of a serif heading's glyph.
  const int hlen = 30 * dpr, vlen = 30 * dpr;
  const int thick = dpr;
  PixPtr hruns(pixOpenBrick(nullptr, ink.get(), hlen, 1));
  PixPtr vthick(pixOpenBrick(nullptr, ink.get(), 1, thick + 1));
  PixPtr hline(pixSubtract(nullptr, hruns.get(), vthick.get()));
  PixPtr vruns(pixOpenBrick(nullptr, ink.get(), 1, vlen));
  PixPtr hthick(pixOpenBrick(nullptr, ink.get(), thick + 1, 1));
  PixPtr vline(pixSubtract(nullptr, vruns.get(), hthick.get()));
  PixPtr lines(pixOr(nullptr, hline.get(), vline.get()));
  // The anti-aliased fringe of a rule goes with it.
  PixPtr grown(pixDilateBrick(nullptr, lines.get(), 3, 3));
  PixPtr wipe(pixAnd(nullptr, grown.get(), ink.get()));
  pixOr(wipe.get(), wipe.get(), lines.get());
  pixSetMasked(norm, wipe.get(), 255);
}

}  // namespace

ProtoOptions parse_proto_options(const std::string& text) {
  ProtoOptions o;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad option " + item);
    const std::string k = item.substr(0, eq), v = item.substr(eq + 1);
    if (k == "scale") o.scale = std::stod(v);
    else if (k == "below") o.scale_below = std::stoi(v);
    else if (k == "psm") o.psm = std::stoi(v);
    else if (k == "thr") o.thresholding = std::stoi(v);
    else if (k == "inv") o.do_invert = v == "1";
    else if (k == "gray") o.gray = v == "1";
    else if (k == "pol") o.polarity = v == "1";
    else if (k == "pass2") o.inverted_pass = v == "1";
    else if (k == "minconf") o.min_conf = std::stof(v);
    else if (k == "minconflong") o.min_conf_long = std::stof(v);
    else if (k == "rules") o.rules = v == "1";
    else if (k == "edges") o.wipe_edges = v == "1";
    else if (k == "rec") o.reconstruct = v == "1";
    else if (k == "dpi") o.dpi = std::stoi(v);
    else if (k == "var") o.extra += v + ";";
    else throw std::runtime_error("unknown option " + k);
  }
  return o;
}

std::string proto_recognise(tesseract::TessBaseAPI& api, Pix* pix, const ProtoOptions& o) {
  const int dpr = pixGetWidth(pix) >= o.scale_below ? 2 : 1;
  PixPtr img(pixClone(pix));
  if (o.gray || o.polarity) img = to_gray(pix);
  if (o.polarity) img = normalise_polarity(img.get(), dpr, o.reconstruct, o.wipe_edges);
  if (o.polarity && o.rules) remove_rules(img.get(), dpr);
  if (dpr == 1 && o.scale != 1) {
    const float s = static_cast<float>(o.scale);
    img.reset(pixGetDepth(img.get()) == 8 ? pixScaleGrayLI(img.get(), s, s) : pixScale(img.get(), s, s));
  }
  if (const char* dump = std::getenv("OCR_PROTO_DUMP")) pixWrite(dump, img.get(), IFF_PNG);
  api.SetPageSegMode(static_cast<tesseract::PageSegMode>(o.psm));
  api.SetVariable("thresholding_method", std::to_string(o.thresholding).c_str());
  api.SetVariable("tessedit_do_invert", o.do_invert ? "1" : "0");
  std::stringstream vars(o.extra);
  for (std::string kv; std::getline(vars, kv, ';');) {
    const auto eq = kv.find(':');
    if (eq != std::string::npos) api.SetVariable(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  api.SetImage(img.get());
  if (o.dpi > 0) api.SetSourceResolution(o.dpi);
  std::string result;
  if (o.min_conf <= 0) {
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    result = text ? text.get() : "";
  } else {
    if (api.Recognize(nullptr) != 0) throw std::runtime_error("recognition failed");
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!word) continue;
        const float conf = it->Confidence(tesseract::RIL_WORD);
        const bool single = std::strlen(word.get()) == 1;
        if (conf >= o.min_conf || (!single && conf >= o.min_conf_long)) result += word.get();
        result += it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) ? "\n" : " ";
      } while (it->Next(tesseract::RIL_WORD));
    }
  }
  if (o.inverted_pass) {
    PixPtr inv(pixInvert(nullptr, img.get()));
    api.SetImage(inv.get());
    std::unique_ptr<char[]> t2(api.GetUTF8Text());
    if (t2) result += "\n" + std::string(t2.get());
  }
  api.Clear();
  return result;
}

}  // namespace ocrbench

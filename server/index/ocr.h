#pragma once
// Text recognition of screenshots with Tesseract's English model.
#include <tesseract/baseapi.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index/image.h"
#include "index/ocr_band_cache.h"

namespace lumaret::server {

struct OcrError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An engine with the English model from `tessdata_prefix` (the folder that holds
// "eng.traineddata"). Throws OcrError when the model is missing or does not load.
// The engine belongs to the thread that uses it.
std::unique_ptr<tesseract::TessBaseAPI> create_ocr_engine(const std::string& tessdata_prefix);

// How an image is prepared and read. The defaults are what the indexer uses; the OCR
// benchmark sets the others to compare their cost and recall on the same images.
struct OcrOptions {
  // 1x screenshots are enlarged this much before recognition: their body text is 11-14 px
  // high, below the size Tesseract reads best at.
  float upscale_1x = 2.0f;
  // 2x screenshots are scaled by this much.
  float scale_2x = 1.0f;
  // The width is scaled by this much more than the height. Recognition's cost grows with the
  // width of each line in pixels; text a fifth narrower reads as well (a quarter narrower
  // loses some small words).
  float squeeze = 0.8f;
  // Flat areas shaped like the strokes of large glyphs are read as ink, not as a background,
  // so that bold headings and banners are not wiped out with the page's backgrounds.
  bool large_glyphs = true;
  // Text from about 55 px up is read from an image of its own at half the size of a 1x
  // screenshot, apart from the enlarged small text.
  bool split_large_text = true;
  // Light text on small dark badges and chips is turned dark on light.
  bool dark_boxes = true;
  // The prepared image is read in bands: paragraphs and blocks cut apart where blank rows
  // (or, in a tall band, wide blank columns) part them, each read on its own. With a cache, a
  // band seen before (the rest of a page after a scroll, a sticky header, a site's own bars)
  // is not read again.
  bool bands = true;
  // Tesseract's page segmentation mode.
  int page_seg_mode = 11;  // tesseract::PSM_SPARSE_TEXT
  // Whether a browser window's tab strip and toolbar are read along with the page: words
  // from other tabs' titles and the address bar would make the page match searches it has
  // nothing to do with. Left out only where browser_page_top finds them.
  bool read_interface = false;
  // Further Tesseract variables, name and value, set on the engine for good.
  std::vector<std::pair<std::string, std::string>> variables;
};

// The first row of the page in a browser window's screenshot: the row below the line that
// ends the browser's toolbar (and bookmarks bar), found from the layout of the window's top (a
// tab strip of one colour, a toolbar band with an address field, a full-width line). 0 when
// the image does not show that layout, so that nothing of a page is ever left unread.
std::uint32_t browser_page_top(const Image& image);

// Parses "upscale=1.5,scale2x=0.75,squeeze=1,glyphs=0,split=0,boxes=0,bands=0,ui=1,psm=11,var=name:value"
// into options over the defaults. Throws OcrError on an unknown key or a bad value.
OcrOptions parse_ocr_options(const std::string& text);

// CPU seconds of the calling thread in each stage of one recognition.
struct OcrStageTimes {
  double prepare = 0;    // grey, backgrounds and rules removed, large text split off, scaling
  double recognize = 0;  // all of Tesseract's work, of which:
  double threshold = 0;  //   binarisation
  double layout = 0;     //   layout analysis (blocks, lines, words)
  int bands = 0;         // bands the page was cut into
  int bands_cached = 0;  // of which the text came from the cache
};

// The recognised text of the whole image, as UTF-8 (not normalised). `times`, when given,
// receives the CPU time of each stage. Bands found in `cache` are not read again; those read
// are stored in it, unless the cache was cleared since `begun_in`: the cache's generation when
// the reading of this screenshot began (before its file was read), so that a deletion while it
// waited keeps the deleted page's texts out; by default, when recognition begins. Throws
// OcrError when recognition fails.
std::string recognize_text(tesseract::TessBaseAPI& engine, const Image& image, const OcrOptions& options = {},
                           OcrStageTimes* times = nullptr, OcrBandCache* cache = nullptr,
                           std::optional<std::uint64_t> begun_in = std::nullopt);

}  // namespace lumaret::server

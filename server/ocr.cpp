#include "ocr.h"

#include <dlfcn.h>
#include <leptonica/allheaders.h>

#include <filesystem>
#include <memory>

namespace {

// Tesseract's parallel regions ask for fixed team sizes, which omp_set_num_threads()
// cannot lower; on two cores the extra threads make recognition several times slower for
// the same text. Zero active levels makes every parallel region run on its calling thread.
// libgomp comes in with libtesseract, so the symbol is looked up rather than linked; a
// Tesseract built without OpenMP has nothing to limit.
void limit_openmp_to_one_thread() {
  using SetLevels = void (*)(int);
  static const auto set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set_levels) set_levels(0);
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};

// Alpha is blended onto white, as Tesseract does for a PNG it reads itself.
std::unique_ptr<Pix, PixDeleter> to_pix(const Image& image) {
  std::unique_ptr<Pix, PixDeleter> pix(
      pixCreate(static_cast<l_int32>(image.width), static_cast<l_int32>(image.height), 32));
  if (!pix) throw OcrError("out of memory for an image of " + std::to_string(image.width) + "x" +
                           std::to_string(image.height) + " pixels");
  pixSetSpp(pix.get(), 3);
  const l_int32 wpl = pixGetWpl(pix.get());
  l_uint32* data = pixGetData(pix.get());
  const std::uint8_t* src = image.rgba.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    l_uint32* line = data + static_cast<std::size_t>(y) * wpl;
    for (std::uint32_t x = 0; x < image.width; ++x, src += 4) {
      const unsigned a = src[3];
      auto over_white = [a](unsigned c) { return (c * a + 255 * (255 - a) + 127) / 255; };
      l_uint32 word;
      composeRGBPixel(over_white(src[0]), over_white(src[1]), over_white(src[2]), &word);
      line[x] = word;
    }
  }
  return pix;
}

}  // namespace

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
  return engine;
}

std::string recognize_text(tesseract::TessBaseAPI& engine, const Image& image) {
  limit_openmp_to_one_thread();
  {
    // The engine keeps its own copy; ours goes before recognition raises the peak memory.
    auto pix = to_pix(image);
    engine.SetImage(pix.get());
  }
  std::unique_ptr<char[]> text(engine.GetUTF8Text());
  engine.Clear();
  if (!text) throw OcrError("Tesseract could not recognise the image");
  return text.get();
}

#pragma once
// Text recognition of screenshots with Tesseract's English model.
#include <tesseract/baseapi.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "image.h"

struct OcrError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An engine with the English model from `tessdata_prefix` (the folder that holds
// "eng.traineddata"). Throws OcrError when the model is missing or does not load.
// The engine belongs to the thread that uses it.
std::unique_ptr<tesseract::TessBaseAPI> create_ocr_engine(const std::string& tessdata_prefix);

// The recognised text of the whole image, as UTF-8 (not normalised).
// Throws OcrError when recognition fails.
std::string recognize_text(tesseract::TessBaseAPI& engine, const Image& image);

// The server's OCR on images that are not screenshots of text.
#include <gtest/gtest.h>

#include "image.h"
#include "ocr.h"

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

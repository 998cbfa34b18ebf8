// Smoke run of the OCR benchmark's measuring program: one page rendered by headless Chromium,
// recognised by the tesseract command line and by the server's OCR, scored against its words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run(const std::vector<std::string>& argv) {
  Outcome r;
  r.out = lumaret::testing::readProgramOutput(argv, &r.status);
  return r;
}

class OcrBenchSmoke : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "corpus"); }
  lumaret::testing::TempFolder scratch_{"ocr_bench_smoke"};
  fs::path dir_ = scratch_.path();
};

TEST_F(OcrBenchSmoke, ScoresARenderedPageForBothVariants) {
  const fs::path corpus = dir_ / "corpus";
  std::ofstream(dir_ / "page.html")
      << "<!doctype html><html><body style=\"margin:40px;font:18px 'DejaVu Sans'\">"
         "<p>Archive search finds every word</p>"
         "<p style=\"color:#888;font-size:13px\">Grey caption below the picture</p>"
         "<p><span style=\"background:#0d6efd;color:#fff;padding:6px 12px\">Download release</span></p>"
         "</body></html>";
  std::ofstream truth(corpus / "page-01@1x.tsv");
  for (const char* w : {"Archive", "search", "finds", "every", "word"})
    truth << w << "\t18\tdark-on-light\tfull\n";
  for (const char* w : {"Grey", "caption", "below", "the", "picture"}) truth << w << "\t13\tgrey\tfull\n";
  for (const char* w : {"Download", "release"}) truth << w << "\t18\ton-colour\tfull\n";
  truth.close();

  const Outcome shot = run({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--no-first-run", "--user-data-dir=" + (dir_ / "profile").string(),
                            "--window-size=1440,900", "--screenshot=" + (corpus / "page-01@1x.png").string(),
                            "file://" + (dir_ / "page.html").string()});
  ASSERT_TRUE(fs::exists(corpus / "page-01@1x.png")) << "chromium exit " << shot.status;

  const Outcome bench = run({OCR_BENCH_PATH, "--corpus", corpus.string(), "--scales", "1", "--variants",
                             "cli;lumaret", "--tessdata", TESSDATA_DIR});
  ASSERT_EQ(bench.status, 0) << bench.out;
  // "<variant> 1x <words> <recall%> <junk%> ..." for each variant.
  for (const char* variant : {"cli", "lumaret"}) {
    const std::regex line(std::string("\n") + variant + R"( +1x +12 +([0-9.]+) +([0-9.]+) )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bench.out, m, line)) << variant << "\n" << bench.out;
    EXPECT_GE(std::stod(m[1]), 75.0) << variant << "\n" << bench.out;
  }
  // The server's OCR reads the grey caption and the white-on-blue button in full.
  const std::regex ours(R"(\nlumaret +1x +12 +([0-9.]+) )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bench.out, m, ours));
  EXPECT_EQ(std::stod(m[1]), 100.0) << bench.out;
}

TEST_F(OcrBenchSmoke, FailsClearlyOnAnEmptyOrBrokenCorpus) {
  auto bench = [](const fs::path& corpus) {
    return run({OCR_BENCH_PATH, "--scales", "1", "--variants", "cli", "--corpus", corpus.string()});
  };
  EXPECT_EQ(bench(dir_ / "corpus").status, 1);
  EXPECT_EQ(bench(dir_ / "missing").status, 1);
  // A page whose truth file is malformed.
  std::ofstream(dir_ / "corpus" / "page-01@1x.png") << "not a png";
  std::ofstream(dir_ / "corpus" / "page-01@1x.tsv") << "word only\n";
  EXPECT_EQ(bench(dir_ / "corpus").status, 1);
  EXPECT_EQ(run({OCR_BENCH_PATH}).status, 2);
}

}  // namespace

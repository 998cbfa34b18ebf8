// Smoke run of the OCR benchmark's measuring program: one page rendered by headless Chromium,
// recognised by the tesseract command line and by the server's OCR, scored against its words.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// The paths are our own temporary folders: nothing outside reaches the command.
Outcome run(const std::string& command) {
  Outcome r;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class OcrBenchSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ocr_bench_smoke_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "corpus");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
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
  for (const char* w : {"Archive", "search", "finds", "every", "word"}) truth << w << "\t18\tdark-on-light\tfull\n";
  for (const char* w : {"Grey", "caption", "below", "the", "picture"}) truth << w << "\t13\tgrey\tfull\n";
  for (const char* w : {"Download", "release"}) truth << w << "\t18\ton-colour\tfull\n";
  truth.close();

  const Outcome shot = run("chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                       "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
                       (dir_ / "profile").string() + " --window-size=1440,900 --screenshot=" +
                       (corpus / "page-01@1x.png").string() + " file://" + (dir_ / "page.html").string());
  ASSERT_TRUE(fs::exists(corpus / "page-01@1x.png")) << "chromium exit " << shot.status;

  const Outcome bench = run(std::string(OCR_BENCH_PATH) + " --corpus " + corpus.string() +
                        " --scales 1 --variants 'cli;lumaret' --tessdata " TESSDATA_DIR);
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
  const std::string bench = std::string(OCR_BENCH_PATH) + " --scales 1 --variants cli --corpus ";
  EXPECT_EQ(run(bench + (dir_ / "corpus").string()).status, 1);
  EXPECT_EQ(run(bench + (dir_ / "missing").string()).status, 1);
  // A page whose truth file is malformed.
  std::ofstream(dir_ / "corpus" / "page-01@1x.png") << "not a png";
  std::ofstream(dir_ / "corpus" / "page-01@1x.tsv") << "word only\n";
  EXPECT_EQ(run(bench + (dir_ / "corpus").string()).status, 1);
  EXPECT_EQ(run(std::string(OCR_BENCH_PATH)).status, 2);
}

}  // namespace

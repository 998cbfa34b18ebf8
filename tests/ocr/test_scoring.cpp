// The OCR benchmark's scoring: what counts as a found word and what as junk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scoring.h"
#include "support/temp_folder.h"

using namespace ocrbench;

TEST(OcrScoring, NormalisedWordsFollowTheIndexer) {
  const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"Hello,   World!", {"hello", "world"}},
      {"e.g. docs.example.com/setup", {"eg", "docsexamplecomsetup"}},
      {"well-known\tline\nbreak", {"wellknown", "line", "break"}},
      {"$19.99 2,431", {"1999", "2431"}},
      // Tokens without a letter or digit are separators to the full-text index.
      {"Home · Docs — Blog | -- ***", {"home", "docs", "blog"}},
      {"Café Zürich ×", {"café", "zürich"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised_words(c.text), c.words) << c.text;
}

TEST(OcrScoring, RecallJunkAndPartialWords) {
  std::vector<TruthWord> truth{
      {"The", 11, "grey", true},
      {"archive", 14, "dark-on-light", true},
      {"the", 64, "dark-on-light", true},
      {"search.", 14, "on-colour", true},
      {"half", 14, "dark-on-light", false},
  };
  // "the" twice on screen, read once; "half" (cut by the edge) neither counts nor is junk;
  // "xqz" and the duplicate "archive" are junk.
  const Score s = score(truth, "the ARCHIVE archive Search half xqz");
  EXPECT_EQ(s.truth_words, 4);
  EXPECT_EQ(s.found, 3);
  EXPECT_EQ(s.ocr_words, 6);
  EXPECT_EQ(s.junk, 2);
  EXPECT_DOUBLE_EQ(s.recall(), 0.75);
  // The one "the" read is shared between its two instances.
  EXPECT_DOUBLE_EQ(s.by_group.at("<12px").second, 0.5);
  EXPECT_DOUBLE_EQ(s.by_group.at(">=64px").second, 0.5);
  EXPECT_DOUBLE_EQ(s.by_group.at("on-colour").second, 1);

  const Score empty = score(truth, "");
  EXPECT_EQ(empty.recall(), 0);
  EXPECT_EQ(empty.junk_share(), 0);
}

TEST(OcrScoring, ReadsTruthFilesAndRejectsMalformedLines) {
  // A folder of its own: another build's run of this test may be using the same name.
  lumaret::testing::TempFolder scratch("ocr_scoring_test");
  const auto& dir = scratch.path();
  const auto good = (dir / "good.tsv").string();
  std::ofstream(good) << "Hello\t13.5\tgrey\tfull\nworld\t20\tlight-on-dark\tpartial\n";
  const auto words = read_truth(good);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "Hello");
  EXPECT_DOUBLE_EQ(words[0].font_px, 13.5);
  EXPECT_TRUE(words[0].full);
  EXPECT_FALSE(words[1].full);

  for (const char* bad : {"Hello\t13\tgrey\n", "Hello\tbig\tgrey\tfull\n", "Hello\t13\tgrey\tmaybe\n"}) {
    const auto path = (dir / "bad.tsv").string();
    std::ofstream(path) << bad;
    EXPECT_THROW(read_truth(path), std::runtime_error) << bad;
  }
  EXPECT_THROW(read_truth((dir / "missing.tsv").string()), std::runtime_error);
}

#pragma once
// Word recall and junk of a recognised text against the words that were visible on screen.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ocrbench {

// One visible word of a screenshot, as the corpus generator recorded it.
struct TruthWord {
  std::string word;  // as on the page, before normalisation
  double font_px = 0;
  std::string kind;  // "dark-on-light", "grey", "light-on-dark", "on-colour"
  bool full = true;  // false: cut by an edge or covered; neither counted nor held against OCR
};

// Reads a truth file ("word<TAB>px<TAB>kind<TAB>full|partial" lines). Throws on a malformed line.
std::vector<TruthWord> read_truth(const std::string& path);

// The indexer's normalisation (ASCII punctuation removed, lower-cased, white space collapsed)
// split into words. Tokens without a letter or digit are dropped: the full-text index treats
// them as separators, so they can neither be found nor get in the way.
std::vector<std::string> normalised_words(std::string_view text);

// Counts for one image, or summed over many.
struct Score {
  double truth_words = 0;  // full truth words (after normalisation)
  double found = 0;        // of those, matched by an OCR word (multiset match)
  double ocr_words = 0;    // OCR words
  double junk = 0;         // OCR words matching neither a full nor a partial truth word
  // Recall split by font size and by contrast kind: label -> {truth, found}.
  std::map<std::string, std::pair<double, double>> by_group;

  void add(const Score& other);
  double recall() const { return truth_words > 0 ? found / truth_words : 0; }
  double junk_share() const { return ocr_words > 0 ? junk / ocr_words : 0; }
};

// Font-size group of a word: "<12px", "12-13px", "14-17px", "18-31px", "32-63px", ">=64px".
std::string size_group(double px);

Score score(const std::vector<TruthWord>& truth, std::string_view recognised);

}  // namespace ocrbench

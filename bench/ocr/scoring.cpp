#include "scoring.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ocrbench {

std::vector<TruthWord> read_truth(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read truth file " + path);
  std::vector<TruthWord> words;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    if (fields.size() != 4 || (fields[3] != "full" && fields[3] != "partial"))
      throw std::runtime_error(path + ":" + std::to_string(number) + ": malformed truth line");
    TruthWord w;
    w.word = fields[0];
    try {
      w.font_px = std::stod(fields[1]);
    } catch (const std::exception&) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": bad font size");
    }
    w.kind = fields[2];
    w.full = fields[3] == "full";
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<std::string> normalised_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  bool has_alnum = false;
  auto flush = [&] {
    if (has_alnum) words.push_back(current);
    current.clear();
    has_alnum = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      ++i;
      if (std::isspace(c)) {
        flush();
      } else if (!std::ispunct(c)) {  // punctuation goes without a break: "e.g." -> "eg"
        has_alnum = has_alnum || std::isalnum(c);
        current.push_back(static_cast<char>(std::tolower(c)));
      }
      continue;
    }
    // A multi-byte character stays as it is; only Latin letters (U+00C0..U+024F, less the
    // two signs among them) make a token a word, symbols and dashes do not.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    len = std::min(len, text.size() - i);
    char32_t cp = len == 2 ? ((c & 0x1F) << 6) | (text[i + 1] & 0x3F) : 0;
    if (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) has_alnum = true;
    current.append(text.substr(i, len));
    i += len;
  }
  flush();
  return words;
}

void Score::add(const Score& o) {
  truth_words += o.truth_words;
  found += o.found;
  ocr_words += o.ocr_words;
  junk += o.junk;
  for (const auto& [k, v] : o.by_group) {
    by_group[k].first += v.first;
    by_group[k].second += v.second;
  }
}

std::string size_group(double px) {
  if (px < 12) return "<12px";
  if (px < 14) return "12-13px";
  if (px < 18) return "14-17px";
  if (px < 32) return "18-31px";
  if (px < 64) return "32-63px";
  return ">=64px";
}

Score score(const std::vector<TruthWord>& truth, std::string_view recognised) {
  struct Instance {
    std::string size, kind;
  };
  std::map<std::string, std::vector<Instance>> full;
  std::map<std::string, int> partial;
  for (const auto& t : truth) {
    // A truth token may split or vanish under normalisation ("--" is no word).
    for (const auto& w : normalised_words(t.word)) {
      if (t.full)
        full[w].push_back({size_group(t.font_px), t.kind});
      else
        ++partial[w];
    }
  }
  std::map<std::string, int> ocr;
  Score s;
  for (const auto& w : normalised_words(recognised)) {
    ++ocr[w];
    ++s.ocr_words;
  }
  for (const auto& [w, instances] : full) {
    const double n = static_cast<double>(instances.size());
    auto it = ocr.find(w);
    const double matched = it == ocr.end() ? 0 : std::min<double>(n, it->second);
    s.truth_words += n;
    s.found += matched;
    // Which instance of a repeated word was read is unknown: each gets an equal share.
    for (const auto& inst : instances) {
      for (const auto& label : {inst.size, inst.kind}) {
        s.by_group[label].first += 1;
        s.by_group[label].second += matched / n;
      }
    }
  }
  for (const auto& [w, count] : ocr) {
    auto f = full.find(w);
    int left = count - (f == full.end() ? 0 : static_cast<int>(f->second.size()));
    if (left <= 0) continue;
    auto p = partial.find(w);
    if (p != partial.end()) left -= std::min(left, p->second);
    s.junk += left;
  }
  return s;
}

}  // namespace ocrbench

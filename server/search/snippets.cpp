#include "search/snippets.h"

#include <algorithm>
#include <string>

#include "db/search_tokenizer.h"

namespace lumaret::server {

namespace mstch = kainjow::mustache;

namespace {

// White space as the "C" locale's isspace() has it, without a library call per character:
// snippets read every character of up to 300 stored texts per page.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A searched word where it stands as a whole word in a stored text.
struct WordHit {
  std::size_t at;
  int which;  // index of the searched word
};

// The searched words as the text may hold them.
struct Wanted {
  std::string_view word;
  bool inside = false;  // a word of a script without spaces: found inside longer runs
  std::string stem;     // with word forms: the stem its forms share (else empty)
};

std::vector<Wanted> wanted_words(const std::vector<std::string_view>& query_words, bool word_forms) {
  std::vector<Wanted> wanted;
  for (std::string_view word : query_words) {
    Wanted w{word, has_cjk(word), {}};
    if (word_forms && stemmable(word)) w.stem = word_stem(word);
    wanted.push_back(std::move(w));
  }
  return wanted;
}

// Whether a word of the text is one of the wanted words, or one of their forms.
int which_word(std::string_view word, const std::vector<Wanted>& wanted) {
  for (std::size_t q = 0; q < wanted.size(); ++q)
    if (wanted[q].word == word) return static_cast<int>(q);
  bool stemmed = false;
  std::string stem;
  for (std::size_t q = 0; q < wanted.size(); ++q) {
    if (wanted[q].stem.empty() || !stemmable(word)) continue;
    if (!stemmed) stem = word_stem(word), stemmed = true;
    if (stem == wanted[q].stem) return static_cast<int>(q);
  }
  return -1;
}

// Occurrences of the searched words, in text order: whole words, their forms, and words of
// scripts without spaces wherever they stand. Substring search finds them without reading the
// text word by word: page texts run to thousands of words.
std::vector<WordHit> find_word_hits(std::string_view text, const std::vector<Wanted>& wanted) {
  std::vector<WordHit> hits;
  for (std::size_t q = 0; q < wanted.size(); ++q) {
    const std::string_view word = wanted[q].word;
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const std::size_t after = at + word.size();
      if (wanted[q].inside ||
          ((at == 0 || is_space(text[at - 1])) && (after == text.size() || is_space(text[after]))))
        hits.push_back({at, static_cast<int>(q)});
    }
    // A form of the word begins with its stem but for the stem's last letter (Porter's
    // rules change at most that one: happy, happi).
    if (wanted[q].stem.size() < 3) continue;
    const std::string_view start(wanted[q].stem.data(), wanted[q].stem.size() - 1);
    for (std::size_t at = text.find(start); at != std::string_view::npos; at = text.find(start, at + 1)) {
      if (at > 0 && !is_space(text[at - 1])) continue;
      std::size_t end = at;
      while (end < text.size() && !is_space(text[end])) ++end;
      const std::string_view form = text.substr(at, end - at);
      if (form != word && stemmable(form) && word_stem(form) == wanted[q].stem)
        hits.push_back({at, static_cast<int>(q)});
    }
  }
  // A word searched twice counts as its first mention.
  std::sort(hits.begin(), hits.end(), [](const WordHit& a, const WordHit& b) {
    return a.at != b.at ? a.at < b.at : a.which < b.which;
  });
  hits.erase(
      std::unique(hits.begin(), hits.end(), [](const WordHit& a, const WordHit& b) { return a.at == b.at; }),
      hits.end());
  return hits;
}

// The start of the word `n` words before the one at `at` (or of the first word).
std::size_t words_back(std::string_view text, std::size_t at, int n) {
  for (; n > 0 && at > 0; --n) {
    std::size_t i = at;
    while (i > 0 && is_space(text[i - 1])) --i;
    if (i == 0) break;
    while (i > 0 && !is_space(text[i - 1])) --i;
    at = i;
  }
  return at;
}

// The end of `n` words read from `at`, which starts a word.
std::size_t words_forward(std::string_view text, std::size_t at, std::size_t n) {
  for (; n > 0 && at < text.size(); --n) {
    while (at < text.size() && is_space(text[at])) ++at;
    while (at < text.size() && !is_space(text[at])) ++at;
  }
  return at;
}

bool has_word(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !is_space(c); });
}

}  // namespace

Snippet make_snippet(std::string_view text, const std::vector<std::string_view>& query_words,
                     bool word_forms) {
  constexpr std::size_t WINDOW = 24;
  const std::vector<Wanted> wanted = wanted_words(query_words, word_forms);
  const std::vector<WordHit> hits = find_word_hits(text, wanted);
  if (hits.empty()) return {};
  // The window with the most distinct searched words, then the most hits, earliest first.
  // Windows worth showing begin three words before a hit and run for WINDOW words.
  std::size_t best_from = 0, best_to = 0;
  int best_distinct = -1, best_hits = -1;
  std::vector<bool> seen(query_words.size(), false);
  for (std::size_t h = 0; h < hits.size(); ++h) {
    const std::size_t from = words_back(text, hits[h].at, 3);
    const std::size_t to = words_forward(text, from, WINDOW);
    std::fill(seen.begin(), seen.end(), false);
    int distinct = 0, count = 0;
    for (std::size_t i = h; i > 0 && hits[i - 1].at >= from; --i) {
      ++count;
      if (!seen[hits[i - 1].which]) seen[hits[i - 1].which] = true, ++distinct;
    }
    for (std::size_t i = h; i < hits.size() && hits[i].at < to; ++i) {
      ++count;
      if (!seen[hits[i].which]) seen[hits[i].which] = true, ++distinct;
    }
    if (distinct > best_distinct || (distinct == best_distinct && count > best_hits)) {
      best_distinct = distinct;
      best_hits = count;
      best_from = from;
      best_to = to;
    }
    if (best_distinct == static_cast<int>(query_words.size()) && best_hits >= 3) break;
  }
  Snippet snippet;
  snippet.distinct = best_distinct;
  std::string plain = has_word(text.substr(0, best_from)) ? "…" : "";
  auto flush = [&] {
    if (!plain.empty()) snippet.parts.emplace_back(mstch::object{{"text", plain}});
    plain.clear();
  };
  bool first = true;
  for (std::string_view word : split_words(text.substr(best_from, best_to - best_from))) {
    if (!first) plain += ' ';
    first = false;
    if (which_word(word, wanted) >= 0) {
      flush();
      snippet.parts.emplace_back(mstch::object{{"text", std::string(word)}, {"match", true}});
      continue;
    }
    // A word of a script without spaces marked where it stands inside its run.
    std::size_t at = std::string_view::npos, length = 0;
    for (const Wanted& w : wanted)
      if (w.inside)
        if (const std::size_t found = word.find(w.word); found < at) at = found, length = w.word.size();
    if (at == std::string_view::npos) {
      plain += word;
      continue;
    }
    plain += word.substr(0, at);
    flush();
    snippet.parts.emplace_back(
        mstch::object{{"text", std::string(word.substr(at, length))}, {"match", true}});
    plain += word.substr(at + length);
  }
  if (has_word(text.substr(best_to))) plain += "…";
  flush();
  return snippet;
}

}  // namespace lumaret::server

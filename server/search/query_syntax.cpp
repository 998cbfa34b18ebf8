#include "search/query_syntax.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "db/search_tokenizer.h"

namespace lumaret::server {

namespace {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Term {
  std::string text;         // normalised: one word, or the words of a phrase
  std::string title_words;  // the same with punctuation as a word break, as titles and addresses are indexed
  bool phrase = false;
  bool prefix = false;
  bool excluded = false;
  bool is_or = false;            // the operator, not a term
  bool implicit_prefix = false;  // also matches as a prefix, without a typed '*'
  bool plain = false;            // a bare word, which a typo correction may replace
};

// Normalised text as one FTS5 string. Normalisation removed every ASCII punctuation
// character, '"' included, so nothing the user typed can leave the quotes.
std::string fts_string(const std::string& text, bool prefix) {
  return "\"" + text + "\"" + (prefix ? "*" : "");
}
// One letter of a script without word breaks is stored inside pairs of letters: it is found
// as their prefix.
std::string fts_string(const Term& term) {
  return fts_string(term.text, term.prefix || term.implicit_prefix || single_cjk_letter(term.text));
}

// The term in the texts, or in the title and the address. These are indexed as written, so
// punctuation breaks their words: "example.org" is the phrase "example org" there, while the
// normalised texts hold "exampleorg".
std::string fts_string_with_titles(const Term& term) {
  if (term.title_words == term.text || term.title_words.empty()) return fts_string(term);
  return "(" + fts_string(term) +
         " OR {title url word_parts} : " + fts_string(term.title_words, term.prefix || term.implicit_prefix) +
         ")";
}

// Whether a term may stand for every form of its word: a word (plain or one side of OR) that
// the stemmer reads, with no punctuation inside as typed. Phrases, explicit prefixes and words
// to leave out keep their exact meaning.
bool takes_word_forms(const Term& term) {
  return !term.phrase && !term.prefix && !term.excluded && term.title_words == term.text &&
         stemmable(term.text);
}

// The term as any form of its word (in any column: stems are stored in titles and addresses
// too), or as fts_string_with_titles.
std::string fts_string_forms(const Term& term) {
  if (!takes_word_forms(term)) return fts_string_with_titles(term);
  const std::string forms = "\"" + std::string(1, STEM_MARK) + term.text + "\"";
  if (!term.implicit_prefix) return forms;
  return "(" + forms + " OR " + fts_string(term) + ")";
}

// Punctuation turned into spaces, then normalised: only letters, digits and single spaces.
std::string title_words(std::string_view raw) {
  std::string spaced(raw);
  for (char& c : spaced)
    if (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c))) c = ' ';
  return normalize_text(spaced);
}

bool starts_with_site(std::string_view word) {
  if (word.size() < 5) return false;
  std::string head(word.substr(0, 5));
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head == "site:";
}

// A host as it may stand in a `domain`: letters, digits, '-', '.', and no empty label.
std::optional<std::string> parse_host(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.front() == '.' || text.find("..") != std::string_view::npos) return std::nullopt;
  std::string host;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '.' || u >= 0x80)) return std::nullopt;
    host += static_cast<char>(std::tolower(u));
  }
  return host;
}

// A bare word of the query: neither quoted, excluded, OR, site: nor ending in '*'.
bool plain_word(std::string_view raw) {
  return !raw.empty() && raw != "OR" && raw.front() != '-' && raw.front() != '"' && raw.back() != '*' &&
         !starts_with_site(raw) && raw.find('"') == std::string_view::npos;
}

}  // namespace

std::string corrected_query(std::string_view typed, const std::map<std::string, std::string>& corrections) {
  std::string out;
  std::size_t pos = 0;
  bool quoted = false;
  while (pos < typed.size()) {
    if (is_space(typed[pos])) {
      out += typed[pos++];
      continue;
    }
    const std::size_t start = pos;
    while (pos < typed.size() && !is_space(typed[pos])) ++pos;
    const std::string_view raw = typed.substr(start, pos - start);
    const bool was_quoted = quoted;
    quoted ^= std::count(raw.begin(), raw.end(), '"') % 2 == 1;
    const auto it = was_quoted || !plain_word(raw) ? corrections.end()
                                                   : corrections.find(remove_punctuation_and_lower(raw));
    const bool replaced = it != corrections.end() && it->second != it->first + "*";
    out += replaced ? it->second : std::string(raw);
  }
  return out;
}

ParsedQuery parse_query(std::string_view query, const std::map<std::string, std::string>& corrections) {
  // A NUL (typed as %00) would end the expression early for SQLite's full-text parser, leaving a
  // quote open: it breaks words, as a space does.
  std::string spaced(query);
  std::replace(spaced.begin(), spaced.end(), '\0', ' ');
  const std::string_view typed = spaced;
  ParsedQuery parsed;
  std::vector<Term> terms;
  std::size_t pos = 0;
  while (pos < typed.size()) {
    while (pos < typed.size() && is_space(typed[pos])) ++pos;
    if (pos == typed.size()) break;
    Term term;
    if (typed[pos] == '-' && pos + 1 < typed.size() && !is_space(typed[pos + 1]) && typed[pos + 1] != '-') {
      term.excluded = true;
      ++pos;
    }
    std::string_view raw;
    if (typed[pos] == '"') {
      // An unclosed quote runs to the end of the query.
      const std::size_t close = typed.find('"', pos + 1);
      raw = typed.substr(pos + 1, close == std::string_view::npos ? std::string_view::npos : close - pos - 1);
      pos = close == std::string_view::npos ? typed.size() : close + 1;
      term.phrase = true;
      term.prefix = pos < typed.size() && typed[pos] == '*';
      if (term.prefix) ++pos;
      term.text = normalize_text(raw);
      term.title_words = title_words(raw);
    } else {
      const std::size_t start = pos;
      while (pos < typed.size() && !is_space(typed[pos])) ++pos;
      raw = typed.substr(start, pos - start);
      if (raw == "OR" && !term.excluded) {
        term.is_or = true;
        terms.push_back(std::move(term));
        continue;
      }
      if (starts_with_site(raw)) {
        auto host = parse_host(raw.substr(5));
        if (term.excluded) {
          parsed.error = "Leaving a site out (-site:) is not supported; use site: to search one site.";
        } else if (!host) {
          parsed.error = "After site: give a site's name, such as site:example.org.";
        } else if (parsed.site && *parsed.site != *host) {
          parsed.error = "Only one site: at a time.";
        } else {
          parsed.site = *host;
        }
        continue;
      }
      term.prefix = raw.size() > 1 && raw.back() == '*';
      term.text = remove_punctuation_and_lower(raw);
      term.title_words = title_words(raw);
      if (plain_word(raw) && term.text.find(' ') == std::string::npos) {
        if (auto fix = corrections.find(term.text); fix == corrections.end()) {
        } else if (fix->second == term.text + "*") {
          term.implicit_prefix = term.text.size() >= 3;
        } else {
          term.text = fix->second;
          term.title_words = fix->second;
        }
        term.plain = true;
      }
    }
    // Punctuation alone normalises to nothing and is no term, as before.
    if (term.text.empty()) continue;
    terms.push_back(std::move(term));
  }
  if (!parsed.error.empty()) return parsed;
  // A phrase counts each of its words: each is looked up in the index.
  std::size_t words = 0;
  for (const Term& t : terms)
    if (!t.is_or) words += 1 + static_cast<std::size_t>(std::count(t.text.begin(), t.text.end(), ' '));
  if (words > MAX_QUERY_TERMS) {
    parsed.error = "A search may hold at most " + std::to_string(MAX_QUERY_TERMS) + " words; leave some out.";
    return parsed;
  }
  // Search as you type: the last word, when it is a plain one (no OR after it) long enough
  // not to match half the vocabulary.
  if (!terms.empty() && terms.back().plain && terms.back().text.size() >= 3 &&
      (terms.size() < 2 || !terms[terms.size() - 2].is_or))
    terms.back().implicit_prefix = true;

  // Groups of alternatives, all of which must match; and the terms to leave out.
  std::vector<std::vector<const Term*>> groups;
  std::vector<const Term*> excluded;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const Term& t = terms[i];
    if (t.is_or) {
      const bool before = i > 0 && !terms[i - 1].is_or && !groups.empty();
      const bool after = i + 1 < terms.size() && !terms[i + 1].is_or;
      if (!before || !after) {
        parsed.error = "OR needs a word on each side, as in: coffee OR tea.";
        return parsed;
      }
      if (terms[i - 1].excluded || terms[i + 1].excluded) {
        parsed.error = "A word to leave out (-word) cannot be one side of OR.";
        return parsed;
      }
      continue;
    }
    if (t.excluded) {
      excluded.push_back(&t);
      continue;
    }
    const bool alternative = (i > 0 && terms[i - 1].is_or) || (i + 1 < terms.size() && terms[i + 1].is_or);
    if (i > 0 && terms[i - 1].is_or)
      groups.back().push_back(&t);
    else
      groups.push_back({&t});
    if (t.plain && !alternative) parsed.plain_words.push_back(t.text);
    if (!t.prefix) {
      std::size_t at = 0;
      while (at < t.text.size()) {
        std::size_t end = t.text.find(' ', at);
        if (end == std::string::npos) end = t.text.size();
        if (end > at) parsed.words.emplace_back(t.text.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  if (groups.empty()) {
    if (!excluded.empty() && !parsed.site)
      parsed.error = "Add a word to search for: a search cannot be only words to leave out.";
    if (!excluded.empty() && parsed.site)
      parsed.error = "Add a word to search for besides the words to leave out.";
    return parsed;
  }
  auto build = [&](std::string (*term_string)(const Term&), bool partial = false) {
    std::string positive;
    if (partial) positive += "(";
    for (const auto& group : groups) {
      if (!positive.empty() && positive != "(") positive += partial ? " OR " : " AND ";
      if (group.size() > 1) positive += "(";
      for (std::size_t i = 0; i < group.size(); ++i) positive += (i ? " OR " : "") + term_string(*group[i]);
      if (group.size() > 1) positive += ")";
    }
    if (partial) positive += ")";
    if (excluded.empty()) return positive;
    std::string negative;
    for (const Term* t : excluded) negative += (negative.empty() ? "" : " OR ") + term_string(*t);
    return "(" + positive + ") NOT (" + negative + ")";
  };
  parsed.expression = build(fts_string);
  parsed.expression_with_titles = build(fts_string_with_titles);
  const bool forms =
      std::any_of(terms.begin(), terms.end(), [](const Term& t) { return takes_word_forms(t); });
  if (forms)
    parsed.forms_only_expression_with_titles =
        "(" + build(fts_string_forms) + ") NOT (" + parsed.expression_with_titles + ")";
  if (groups.size() > 1) {
    parsed.partial_expression = build(fts_string, true);
    parsed.partial_expression_with_titles = build(fts_string_with_titles, true);
  }
  return parsed;
}

std::string scoped_expression(const ParsedQuery& parsed, ResultType scope, QueryForm form) {
  const std::string& expression = form == QueryForm::SOME_WORDS    ? parsed.partial_expression_with_titles
                                  : form == QueryForm::OTHER_FORMS ? parsed.forms_only_expression_with_titles
                                                                   : parsed.expression_with_titles;
  if (expression.empty()) return {};
  switch (scope) {
    case ResultType::OCR:
      return "{ocr_text title url word_parts} : (" + expression + ")";
    case ResultType::AX:
      return "{ax_text title url word_parts} : (" + expression + ")";
    case ResultType::BOTH:
      break;
  }
  return expression;
}

}  // namespace lumaret::server

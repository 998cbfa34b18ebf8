#pragma once
// The search box's little language, turned into an FTS5 expression that holds no user text
// other than quoted strings:
//
//   word        must occur (every word: implicit AND), normalised as the stored texts are
//   "a phrase"  the words in this order
//   -word       must not occur (also -"a phrase")
//   a OR b      either (upper-case OR between two terms)
//   word*       any word starting with "word"; the query's last plain word of three letters
//               or more also matches so, as the person may not have finished typing it
//   site:host   only captures of that site or its subdomains
//
// Every term is also looked for in the page's title and address and among the parts of
// words that punctuation joined, whichever texts are searched (scoped_expression). A plain
// word also has the form that finds its other forms (rollbacks: rollback, rollbacked), which
// the search uses after the pages holding the words exactly.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.h"

namespace lumaret::server {

// The most words a search may hold (each of a phrase's, each side of an OR, words left out),
// and the most index words one term may stand for once widened (a prefix's or a typo's
// variants): the work of one search stays bounded whatever is typed or sent.
inline constexpr std::size_t MAX_QUERY_TERMS = 32;
inline constexpr std::size_t MAX_TERM_EXPANSIONS = 64;

struct ParsedQuery {
  // The FTS5 MATCH expression over one text column (or over the texts); empty when the
  // query names no word to match.
  std::string expression;
  // The same, where each term may also be found in the page's title or address.
  std::string expression_with_titles;
  // Normalised words to mark in snippets (those of phrases, alternatives and prefixes too).
  std::vector<std::string> words;
  // The same two where a page needs only one of the positive terms (pages holding most of
  // them rank first); empty for a query of one term. Phrases, -word and site: keep their meaning.
  std::string partial_expression, partial_expression_with_titles;
  // The pages that hold the words only in other forms (stems of plain words; everything else
  // exact), not those that hold them exactly; empty when no word has other forms.
  std::string forms_only_expression_with_titles;
  // The plain words (neither quoted, excluded, prefixed nor OR'd), normalised: the ones a
  // typo correction may replace.
  std::vector<std::string> plain_words;
  // Lower-case host from "site:".
  std::optional<std::string> site;
  // Set when the query cannot be understood; says why, for the user.
  std::string error;
};

// `corrections` replaces plain words (normalised) by others before the expression is built;
// a replacement that is the word itself followed by '*' makes the word match as a prefix.
ParsedQuery parse_query(std::string_view typed, const std::map<std::string, std::string>& corrections = {});

// The typed query with the plain words that `corrections` names replaced, for display.
std::string corrected_query(std::string_view typed, const std::map<std::string, std::string>& corrections);

// Which of a query's expressions: every word, some of the words, or the words in other forms only.
enum class QueryForm { ALL_WORDS, SOME_WORDS, OTHER_FORMS };

// The MATCH expression for the whole full-text table (the current index: titles, addresses,
// parts of joined words, word forms) that searches the texts of `scope` and, whichever texts
// are searched, the title, the address and the parts.
std::string scoped_expression(const ParsedQuery& parsed, ResultType scope,
                              QueryForm form = QueryForm::ALL_WORDS);

}  // namespace lumaret::server

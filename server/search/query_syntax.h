#pragma once
// The search box's little language, turned into an FTS5 expression that holds no user text
// other than quoted strings:
//
//   word        must occur (every word: implicit AND), normalised as the stored texts are
//   "a phrase"  the words in this order
//   -word       must not occur (also -"a phrase")
//   a OR b      either (upper-case OR between two terms)
//   word*       any word starting with "word"
//   site:host   only captures of that site or its subdomains
//
// Every term is also looked for in the page's title and address, whichever texts are
// searched (scoped_expression).
#include <cstddef>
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
  // Lower-case host from "site:".
  std::optional<std::string> site;
  // Set when the query cannot be understood; says why, for the user.
  std::string error;
};

ParsedQuery parse_query(std::string_view typed);

// The MATCH expression for the whole full-text table (an index of titles and addresses) that
// searches the texts of `scope` and, whichever texts are searched, the title and the address.
std::string scoped_expression(const ParsedQuery& parsed, ResultType scope);

}  // namespace lumaret::server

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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ParsedQuery {
  // The FTS5 MATCH expression; empty when the query names no word to match.
  std::string expression;
  // Normalised words to mark in snippets (those of phrases, alternatives and prefixes too).
  std::vector<std::string> words;
  // Lower-case host from "site:".
  std::optional<std::string> site;
  // Set when the query cannot be understood; says why, for the user.
  std::string error;
};

ParsedQuery parse_query(std::string_view typed);

#pragma once
// Snippets: the short excerpt of a stored text that shows why a page matched.
#include <mustache.hpp>
#include <string_view>
#include <vector>

namespace lumaret::server {

// A short excerpt of a stored text around the densest run of the searched words, as
// alternating plain and matched parts (the template escapes each part), and how many of the
// searched words it shows. Stored texts and the query went through the same normalisation,
// so the words compare as they are; with `word_forms`, other forms of a word count as it
// (rollback for rollbacks). A word of a script written without spaces counts wherever it
// stands in a run of letters. Empty when no searched word occurs in the text.
struct Snippet {
  int distinct = 0;
  kainjow::mustache::list parts;
};
Snippet make_snippet(std::string_view text, const std::vector<std::string_view>& query_words,
                     bool word_forms = false);

}  // namespace lumaret::server

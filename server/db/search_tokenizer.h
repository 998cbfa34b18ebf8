#pragma once
// The full-text index's own tokenizer, "lumaret". It reads text as SQLite's default tokenizer
// does (letters and digits, case and diacritics folded) and adds two things to what a
// document holds:
//
//   - each English word's stem, as one more token at the word's place, marked with a leading
//     STEM_MARK so that it never meets an exact word: "rollbacks" is stored as "rollbacks" and
//     "~rollback". A query string that starts with the mark asks for every form of its words.
//   - runs of Chinese, Japanese and Korean letters, written without spaces between words, as
//     overlapping pairs of characters ("露天風呂": 露天 天風 風呂), so that a word is found
//     inside a sentence. A run's last character is also stored alone, so that a search for
//     one character (as a prefix) finds it wherever it stands.
//
// Every connection that reads or writes the index needs it: it is registered for each
// connection the process opens once register_search_tokenizer() has run.
#include <string>
#include <string_view>

struct sqlite3;

namespace lumaret::server {

inline constexpr std::string_view SEARCH_TOKENIZER = "lumaret";
// Text's normalisation removes ASCII punctuation, so no searched or stored word holds it.
inline constexpr char STEM_MARK = '~';

// Registers the tokenizer with every connection opened from now on (once per process).
void register_search_tokenizer();
// Registers it with this connection; an SQLite result code.
int add_search_tokenizer(sqlite3* db);

// The stem of a word of 3 to 64 lower-case ASCII letters (Porter's rules); any other word as it is.
std::string word_stem(std::string_view word);
// Whether the stored form of the word carries a stem token, i.e. the word is one stemming reads.
bool stemmable(std::string_view word);

// Whether the text holds a letter of a script written without spaces between words, and
// whether it is exactly one such letter.
bool has_cjk(std::string_view text);
bool single_cjk_letter(std::string_view text);

// The parts of the words that punctuation joins, normalised, in text order: "forms.URLField()
// and PQexec(conn" gives "forms urlfield pqexec conn". Normalisation removes punctuation
// without a break, so that the stored text holds "formsurlfield"; these parts are indexed
// beside it. Parts of one letter are left out.
std::string word_parts(std::string_view raw);

}  // namespace lumaret::server

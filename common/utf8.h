#pragma once
// UTF-8 text from outside (page records, a command's output, window titles), with ICU's
// decoder and normaliser: overlong forms, surrogates and code points past U+10FFFF are
// invalid.
#include <string>
#include <string_view>

namespace lumaret {

// Whether `bytes` decode as UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` without every byte sequence that is not valid UTF-8.
std::string valid_utf8(std::string_view bytes);

// The canonical (NFC) form of a text, for keys and comparisons that must treat canonically
// equivalent texts as one; the text as it is when ICU cannot normalise it.
std::string canonical_text(std::string_view text);

}  // namespace lumaret

#pragma once
// Unicode direction and isolate marks in UTF-8 texts. Browsers wrap right-to-left titles in
// them (Chromium: U+200E U+202B ... U+202C U+200E) before adding their own name, so a window
// title and the page's own title differ only by these invisible characters. Titles are
// compared and stripped with the marks left out.
//
// The marks: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069 (Unicode's
// Bidi_Control set).
#include <cstddef>
#include <string>
#include <string_view>

namespace lumaret::platform {

// The byte length of the direction mark that starts at `at`, or 0 when none does there.
inline std::size_t directionMarkLengthAt(std::string_view text, std::size_t at) {
  if (at + 2 <= text.size() && static_cast<unsigned char>(text[at]) == 0xD8 &&
      static_cast<unsigned char>(text[at + 1]) == 0x9C)
    return 2;  // U+061C
  if (at + 3 > text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  if (second == 0x80 && (third == 0x8E || third == 0x8F)) return 3;  // U+200E, U+200F
  if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 3;    // U+202A..U+202E
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;    // U+2066..U+2069
  return 0;
}

// `text` without any direction mark.
inline std::string withoutDirectionMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t mark = directionMarkLengthAt(text, i)) {
      i += mark;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// `text` without the direction marks at its start and at its end.
inline std::string_view trimDirectionMarks(std::string_view text) {
  while (const std::size_t mark = directionMarkLengthAt(text, 0)) text.remove_prefix(mark);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::size_t length : {std::size_t(2), std::size_t(3)}) {
      if (text.size() >= length && directionMarkLengthAt(text, text.size() - length) == length) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace lumaret::platform

#include "titles.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/direction_marks.h"
#include "utf8.h"

namespace lumaret::platform {

namespace {

bool isEmojiPresentation(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_EMOJI) && u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}

// The white-space-and-newline set: every Unicode separator (Zs, Zl, Zp), tab and the line
// breaks U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(UChar32 c) {
  if (c >= 0x09 && c <= 0x0d) return true;
  if (c == 0x85) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Creating a break iterator loads rules; one per thread is reused.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}

}  // namespace

std::string normalizeTitle(std::string_view title) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), int32_t(title.size())));
  icu::UnicodeString kept;
  icu::BreakIterator* breaks = characterBreaks();
  if (breaks == nullptr) {
    kept = text;  // without break rules nothing can be judged safely: keep the text
  } else {
    breaks->setText(text);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
      bool drop = false;
      for (int32_t i = start; i < end; i = text.moveIndex32(i, 1)) {
        if (isEmojiPresentation(text.char32At(i))) {
          drop = true;
          break;
        }
      }
      if (!drop) kept.append(text, start, end - start);
    }
  }
  int32_t begin = 0;
  int32_t end = kept.length();
  while (begin < end && isWhitespaceOrNewline(kept.char32At(begin))) begin = kept.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t prev = kept.moveIndex32(end, -1);
    if (!isWhitespaceOrNewline(kept.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  kept.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

bool textEquals(std::string_view a, std::string_view b) {
  return a == b || canonical_text(a) == canonical_text(b);
}

bool sameTitle(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return textEquals(withoutDirectionMarks(a), withoutDirectionMarks(b));
}

std::string lowercasedApplicationName(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
  // The root locale: full Unicode case mapping, not the user's language rules.
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return canonical_text(lowered);
}

}  // namespace lumaret::platform

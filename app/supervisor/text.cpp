#include "text.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace lumaret {

bool isValidUtf8(std::string_view bytes) {
  // ICU's decoder rejects overlong forms, surrogates and code points past U+10FFFF.
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace lumaret

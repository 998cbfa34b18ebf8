#include "base/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "timestamps.h"

namespace lumaret::server {

namespace {

bool is_ascii_punctuation(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The white space that separates words: the Unicode White_Space property plus the four
// ASCII information separators, which text tools commonly split on as well.
bool is_space(UChar32 c) { return (c >= 0x1C && c <= 0x1F) || u_isUWhiteSpace(c); }

bool all_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string parse_domain(std::string_view url) {
  // An optional scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t rest = 0;
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    std::size_t i = 1;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
      ++i;
    if (i < url.size() && url[i] == ':') rest = i + 1;
  }
  if (url.substr(rest, 2) != "//") return "";
  std::string_view authority = url.substr(rest + 2);
  return std::string(authority.substr(0, authority.find_first_of("/?#")));
}

std::optional<std::string> iso_to_local_timestamp(std::string_view iso) {
  const auto when = parse_iso_timestamp(iso);
  if (!when) return std::nullopt;
  // Straight from the seconds: the clock's nanoseconds overflow past the year 2262.
  const std::time_t t = static_cast<std::time_t>(when->time_since_epoch().count());
  std::tm local{};
  if (!localtime_r(&t, &local)) return std::nullopt;
  // A year of five digits or none would sort out of time order among the stored texts.
  if (local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999) return std::nullopt;
  return local_timestamp(t);
}

std::optional<std::int64_t> local_timestamp_to_utc(std::string_view local) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char tail = 0;
  const std::string text(local.substr(0, 32));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6 ||
      mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || y < 1)
    return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;  // whichever the zone's rules say for that date
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string format_date(const std::optional<std::string>& timestamp) {
  if (!timestamp || timestamp->empty()) return "1970-01-01";
  return timestamp->substr(0, timestamp->find(' '));
}

std::string remove_punctuation_and_lower(std::string_view text) {
  // ASCII bytes never occur inside a multi-byte UTF-8 sequence, so they can be dropped byte-wise.
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (!is_ascii_punctuation(static_cast<unsigned char>(c))) kept.push_back(c);

  if (all_ascii(kept)) {
    for (char& c : kept) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kept;
  }
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

std::string normalize_text(std::string_view text) {
  const std::string lowered = remove_punctuation_and_lower(text);
  std::string out;
  out.reserve(lowered.size());
  const auto* s = reinterpret_cast<const uint8_t*>(lowered.data());
  const auto length = static_cast<int32_t>(lowered.size());
  bool pending_space = false;
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(lowered, start, i - start);
  }
  return out;
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of a UTF-8 sequence, so the line stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}[... {} more bytes]", text.substr(0, cut), text.size() - cut);
}

}  // namespace lumaret::server

#include "index/page_record.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "base/text.h"
#include "utf8.h"

namespace lumaret::server {

namespace {

std::string_view strip(std::string_view line) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  int32_t begin = 0, end = static_cast<int32_t>(line.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return line.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Lines end at LF, CR LF or CR; a break at the very end opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Outcome<PageRecord> parse_page_record(std::string_view bytes) {
  const std::string text = valid_utf8(bytes);
  const auto lines = split_lines(text);
  if (lines.size() < 2)
    return Failure{FailureKind::RECORD, "the page record has no screenshot id (fewer than two lines)"};
  PageRecord record;
  record.url = std::string(strip(lines[0]));
  record.screenshot_id = std::string(strip(lines[1]));
  if (lines.size() > 2) {
    const std::string_view iso = strip(lines[2]);
    record.timestamp = iso_to_local_timestamp(iso);
    if (!record.timestamp)
      return Failure{FailureKind::RECORD, "invalid archive timestamp '" + log_excerpt(iso) + "'"};
  }
  if (lines.size() > 3) record.title = std::string(strip(lines[3]));
  for (std::size_t i = 4; i < lines.size(); ++i) {
    record.page_text += normalize_text(strip(lines[i]));
    record.page_text += ' ';
  }
  return record;
}

}  // namespace lumaret::server

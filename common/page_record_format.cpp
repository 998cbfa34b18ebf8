#include "page_record_format.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "utf8.h"

namespace lumaret {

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

std::string one_line(std::string_view field) {
  std::string out(field);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::string page_record_bytes(const PageRecord& record) {
  std::string out;
  auto field = [&](std::string_view text) {
    out += one_line(text);
    out += '\n';
  };
  field(record.address);
  field(record.screenshot_id);
  field(record.archive_time ? std::string_view(*record.archive_time) : std::string_view());
  field(record.title ? std::string_view(*record.title) : std::string_view());
  for (std::size_t i = 0; i < record.text_lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += record.text_lines[i];
  }
  return out;
}

std::string limit_words(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t words = 0;
  std::size_t pos = 0;
  while (words < limit) {
    const std::size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (words > 0) out += ' ';
    out.append(text.substr(start, end - start));
    ++words;
    pos = end;
  }
  return out;
}

std::vector<std::string> page_record_lines(std::string_view bytes) {
  const std::string text = valid_utf8(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(strip(std::string_view(text).substr(start, i - start)));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(strip(std::string_view(text).substr(start)));
  return lines;
}

Expected<PageRecord> read_page_record(std::string_view bytes) {
  std::vector<std::string> lines = page_record_lines(bytes);
  if (lines.size() < 2)
    return Unexpected(std::string("the page record has no screenshot id (fewer than two lines)"));
  PageRecord record;
  record.address = std::move(lines[0]);
  record.screenshot_id = std::move(lines[1]);
  if (lines.size() > 2) record.archive_time = std::move(lines[2]);
  if (lines.size() > 3) record.title = std::move(lines[3]);
  for (std::size_t i = 4; i < lines.size(); ++i) record.text_lines.push_back(std::move(lines[i]));
  return record;
}

}  // namespace lumaret

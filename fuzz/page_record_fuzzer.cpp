// Any bytes as a page record: a record is parsed or refused as the record's own failure with
// a message, and what a parsed one holds is UTF-8, the address, the screenshot id and the
// title on one line each. What a reader takes from a record, written again, reads the same.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "index/page_record.h"
#include "page_record_format.h"

using namespace lumaret::server;

namespace {

bool isUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void check(bool holds) {
  if (!holds) std::abort();
}

// The text's lines without empty ones at the end, which a written record cannot tell apart.
std::vector<std::string> kept_lines(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = lumaret::read_page_record(bytes);
  if (read) {
    const auto again = lumaret::read_page_record(lumaret::page_record_bytes(*read));
    check(again.has_value());
    check(again->address == read->address && again->screenshot_id == read->screenshot_id);
    check(again->archive_time.value_or("") == read->archive_time.value_or(""));
    check(again->title.value_or("") == read->title.value_or(""));
    check(kept_lines(again->text_lines) == kept_lines(read->text_lines));
  }

  const auto parsed = parse_page_record(bytes);
  check(!parsed.has_value() || read.has_value());
  if (!parsed) {
    check(parsed.error().kind == FailureKind::RECORD && !parsed.error().message.empty());
    return 0;
  }
  const PageRecord& record = *parsed;
  for (const auto* field : {&record.url, &record.screenshot_id, &record.title}) {
    if (!*field) continue;
    check(isUtf8(**field));
    check((*field)->find_first_of("\r\n") == std::string::npos);
  }
  check(isUtf8(record.page_text));
  if (record.timestamp) check(record.timestamp->size() == 19);
  return 0;
}

// Any bytes as a page record: a record is parsed or refused as the record's own failure with
// a message, and what a parsed one holds is UTF-8, the address, the screenshot id and the
// title on one line each.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "index/page_record.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parse_page_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    check(parsed.failure().kind == FailureKind::RECORD && !parsed.failure().message.empty());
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

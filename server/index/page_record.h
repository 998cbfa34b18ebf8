#pragma once
// The page record the capture writes for each archived page, as the indexer reads it.
#include <optional>
#include <string>
#include <string_view>

#include "index/indexer_outcome.h"

namespace lumaret::server {

struct PageRecord {
  std::optional<std::string> url, screenshot_id, timestamp, title;
  std::string page_text;  // each text line normalised and followed by one space
};

// Reads the bytes of a page record: invalid UTF-8 dropped, lines split at LF, CR LF or CR
// and stripped; line 1 the address, 2 the screenshot id, 3 the archive time (converted to
// local time), 4 the title, the rest page text. A record without a screenshot id or with a
// time that does not parse is a failure of the record.
Outcome<PageRecord> parse_page_record(std::string_view bytes);

}  // namespace lumaret::server

#pragma once
// The page record (page_record_format.h in common) as the indexer takes it: the time in local time,
// the text normalised for the index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/indexer_failure.h"

namespace lumaret::server {

struct PageRecord {
  std::optional<std::string> url, screenshot_id, timestamp, title;
  std::optional<std::int64_t> utc_second;  // the archive time as Unix time
  std::string page_text;                   // each text line normalised and followed by one space
  std::string page_parts;                  // the parts of its words that punctuation joined (word_parts)
};

// Reads the bytes of a page record (read_page_record), the archive time converted to local
// time. A record without a screenshot id or with a time that does not parse is a failure of
// the record.
Expected<PageRecord, Failure> parse_page_record(std::string_view bytes);

}  // namespace lumaret::server

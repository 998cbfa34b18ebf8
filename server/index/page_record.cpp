#include "index/page_record.h"

#include "base/text.h"
#include "db/search_tokenizer.h"
#include "page_record_format.h"
#include "timestamps.h"

namespace lumaret::server {

Expected<PageRecord, Failure> parse_page_record(std::string_view bytes) {
  Expected<lumaret::PageRecord> read = read_page_record(bytes);
  if (!read) return Unexpected(Failure{FailureKind::RECORD, read.error()});
  PageRecord record;
  record.url = std::move(read->address);
  record.screenshot_id = std::move(read->screenshot_id);
  if (read->archive_time) {
    record.timestamp = iso_to_local_timestamp(*read->archive_time);
    if (!record.timestamp)
      return Unexpected(Failure{FailureKind::RECORD,
                                "invalid archive timestamp '" + log_excerpt(*read->archive_time) + "'"});
    if (auto utc = parse_iso_timestamp(*read->archive_time))
      record.utc_second = utc->time_since_epoch().count();
  }
  record.title = std::move(read->title);
  for (const std::string& line : read->text_lines) {
    record.page_text += normalize_text(line);
    record.page_text += ' ';
    if (std::string parts = word_parts(line); !parts.empty()) {
      if (!record.page_parts.empty()) record.page_parts += ' ';
      record.page_parts += parts;
    }
  }
  return record;
}

}  // namespace lumaret::server

#pragma once
// The page record: the small text file the capture writes beside each page's screenshot and
// the server's indexer (and its deletion of pages not yet indexed) reads. Written here and read
// here, so that what the capture writes is what the server reads.
//
// The format, one field a line: the page's address, the screenshot's id, the archive time
// (ISO 8601 with a zone, "2024-05-01T10:20:30Z"), the page's title, then the page's text on
// the lines that follow. Lines end at LF (the writer's), CR LF or CR; a reader strips each
// line of white space and drops bytes that are not UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

namespace lumaret {

struct PageRecord {
  std::string address;
  std::string screenshot_id;
  std::optional<std::string> archive_time;  // as written; a record may end before it
  std::optional<std::string> title;         // likewise
  // The page's text, a line each: written joined by LF (with no break after the last), read
  // as the lines after the title. An empty last line reads as none.
  std::vector<std::string> text_lines;
};

// The record's bytes. A line break inside the address, id, time or title would move every
// later field down a line, so each becomes a space there; the text is written as it is.
std::string page_record_bytes(const PageRecord& record);

// The first `limit` words of one line of a record's text (split at U+0020, empty pieces
// dropped), joined by single spaces: how the capture keeps a page's text within its limit.
std::string limit_words(std::string_view text, std::size_t limit);

// The record's lines as a reader splits them: at LF, CR LF or CR (a break at the very end
// opens no further line), each stripped of Unicode white space, invalid UTF-8 dropped.
std::vector<std::string> page_record_lines(std::string_view bytes);

// The record in `bytes`; a record of fewer than two lines (no screenshot id) is refused with
// the reason. The time is not checked here: its reader decides what a bad one means.
Expected<PageRecord> read_page_record(std::string_view bytes);

}  // namespace lumaret

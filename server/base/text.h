#pragma once
// Text as the server stores, compares and logs it: the indexer's normalisation, an address's
// authority, capture times in local time, and excerpts of outside input for log lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret::server {

// The URL's authority ("user:pw@Host:8080"), unchanged; "" when the URL has no "//".
std::string parse_domain(std::string_view url);
// "2024-05-01T10:20:30Z" (or a numeric offset) -> local "2024-05-01 12:20:30"; nullopt if unparsable
// or when the local year falls outside 0001-9999 (the stored form is fixed-width).
std::optional<std::string> iso_to_local_timestamp(std::string_view iso);
// Local "2024-05-01 12:20:30" -> the Unix time it stands for in this process's zone rules (an
// hour repeated by a change back is read as its first pass); nullopt if it does not parse.
std::optional<std::int64_t> local_timestamp_to_utc(std::string_view local);
// "2024-05-01 12:20:30" -> "2024-05-01"; absent or empty -> "1970-01-01".
std::string format_date(const std::optional<std::string>& timestamp);

// The indexer's normalisation: the 32 ASCII punctuation characters removed, Unicode
// lower-casing, white-space runs collapsed to one space, stripped.
std::string normalize_text(std::string_view text);
// Its first two steps only (used on search queries): white space is left as it is.
std::string remove_punctuation_and_lower(std::string_view text);

// Outside input as it may appear in a log line: at most `limit` bytes, cut on a character
// boundary, followed by a marker that says how many bytes were left out.
std::string log_excerpt(std::string_view text, std::size_t limit = 200);

}  // namespace lumaret::server

#pragma once
// Small pure helpers of the archive server.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "enums.h"

namespace lumaret::server {

// The URL's authority ("user:pw@Host:8080"), unchanged; "" when the URL has no "//".
std::string parse_domain(std::string_view url);
// "2024-05-01T10:20:30Z" (or a numeric offset) -> local "2024-05-01 12:20:30"; nullopt if unparsable
// or when the local year falls outside 0001-9999 (the stored form is fixed-width).
std::optional<std::string> iso_to_local_timestamp(std::string_view iso);
std::map<std::string, DbValue> row_to_dict(const Row& row);
// "2024-05-01 12:20:30" -> "2024-05-01"; absent or empty -> "1970-01-01".
std::string format_date(const std::optional<std::string>& timestamp);
// Unknown or absent values map to RELEVANCE.
SortOption get_sort_option(const std::optional<std::string>& value);
// The ORDER BY clause body for a sort, e.g. "bm25(snapshots_fts) ASC".
std::string_view get_sort_field(SortOption sort);
// Resolves a resource folder ("tessdata", "templates", "static"): inside the installed
// resource folder when the program runs from its bundle, else "../<name>" from the cwd.
std::string get_path(std::string_view name);
// The resource folder for an executable at `executable`: its bundle's (bundle_folder)
// Contents/Resources when that folder exists, else ".." (development tree).
std::string resource_folder(const std::filesystem::path& executable);
// The resource folder of the running program.
std::string resource_folder();

// The indexer's normalisation: the 32 ASCII punctuation characters removed, Unicode
// lower-casing, white-space runs collapsed to one space, stripped.
std::string normalize_text(std::string_view text);
// Its first two steps only (used on search queries): white space is left as it is.
std::string remove_punctuation_and_lower(std::string_view text);

// Outside input as it may appear in a log line: at most `limit` bytes, cut on a character
// boundary, followed by a marker that says how many bytes were left out.
std::string log_excerpt(std::string_view text, std::size_t limit = 200);

}  // namespace lumaret::server

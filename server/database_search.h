#pragma once
// Extra read-only statements of the search page, on top of DatabaseManager.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "enums.h"

// Marks around the matched words inside a snippet. Stored texts are normalised, so they hold
// no control characters that these could be confused with.
inline constexpr std::string_view SNIPPET_MATCH_BEGIN = "\x02";
inline constexpr std::string_view SNIPPET_MATCH_END = "\x03";

// A short excerpt of the matched text of each of `ids` (FTS5 snippet()), keyed by id, with
// the matched words between the two marks above. Ids that no longer match are left out;
// nullopt when the statement failed.
std::optional<std::map<std::int64_t, std::string>> fetch_snippets(DatabaseManager& db, std::string_view phrase,
                                                                  ResultType scope,
                                                                  const std::vector<std::int64_t>& ids);

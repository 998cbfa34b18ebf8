#pragma once
// The levels of a full-text index's segments. The index merges its segments level by level:
// a write adds a small segment at level 0, and a few segments of a level are merged into one
// of the next. An index built in one pass holds all its rows in a few large segments at the
// lowest levels, where the next few writes merge them whole (a minute's stall in a large
// archive). Placed at the level that their size would have reached by merging, they wait
// there as in an index grown a few rows at a time.
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace lumaret::server {

struct FtsLevels {
  // Each level's segments, as their sizes in pages.
  std::vector<std::vector<long long>> segment_pages;
};

// The index's levels, from its structure record; nullopt when the record is missing or not in
// a form this code knows (then nothing is changed).
std::optional<FtsLevels> read_fts_levels(sqlite3* db, const std::string& table);

// Moves every segment of the index up by as many levels as its smallest segments would have
// been merged through, and returns that number (0 when they are already there). Runs in the
// caller's transaction; nullopt, changing nothing, when the record is not understood or the
// statements fail. The connection must not have read the index in this transaction
// (its cached copy of the record would be stale): use a connection of its own.
std::optional<int> lift_fts_segments(sqlite3* db, const std::string& table);

}  // namespace lumaret::server

#pragma once
// Deleting captures: their rows, full-text entries and WebP archives, the page records and
// screenshots not yet indexed, and every trace of them in the database file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "expected.h"

namespace spdlog {
class logger;
}

namespace lumaret::server {

struct DeletionRequest {
  enum class Kind { capture, site, time_range, everything };
  Kind kind = Kind::capture;
  std::int64_t capture_id = 0;  // capture
  std::string site;             // site: a normalised site entry (host, optional path prefix)
  // time_range: bounds in Unix time (absolute: a change of daylight saving time or of time
  // zone moves no capture in or out of a range); `from` inclusive, `before` exclusive, either
  // may be absent. Captures without a time fall in no range.
  // site, everything: `before`, when the deletion was asked for, leaves the captures made
  // since (new visits); captures without a time go.
  std::optional<std::int64_t> from, before;
};

// The exclusive end of a deletion asked for at `now`: its whole second included, and nothing
// later (a capture dated in the future by a clock set wrong is in no range; captures made
// after the request are new visits).
std::int64_t deletion_asked_until(std::chrono::system_clock::time_point now);

// The deletion a time choice of the Privacy view names at `now`: "15min", "hour", "today"
// (since this day's local midnight, in the zone in force now) or "everything"; nullopt for
// anything else.
std::optional<DeletionRequest> range_deletion(std::string_view range,
                                              std::chrono::system_clock::time_point now);

struct DeletionCounts {
  std::int64_t captures = 0;       // rows
  std::int64_t archives = 0;       // WebP files
  std::int64_t records = 0;        // page records not yet indexed
  std::int64_t screenshots = 0;    // their screenshots
  std::int64_t archive_bytes = 0;  // size of the WebP files removed
};

// Every function below that can fail returns why when the archive's database fails it.

// What a deletion would remove, without removing anything (for the confirmation).
Expected<DeletionCounts> count_deletion(const Settings& settings, const DeletionRequest& request);

// Where the deletion under way (or the last one) stands, for the Privacy view.
struct DeletionProgress {
  enum class Phase { idle, deleting, wiping };
  Phase phase = Phase::idle;
  bool resumed = false;                    // finishing one that a stop of the server cut short
  std::int64_t expected = 0;               // captures it found to delete when it began
  std::int64_t deleted = 0;                // captures deleted so far
  std::optional<DeletionCounts> finished;  // the last deletion's counts, once it ended
  bool failed = false;                     // the last deletion stopped on an error
};
DeletionProgress deletion_progress();

// Starts a deletion on a thread of its own and returns once its journal is written, so that
// a stop of the server at any point is finished at the next start. False, starting nothing,
// while another deletion (or retention's) is under way.
// A failure to write the journal starts nothing.
Expected<bool> start_deletion(const Settings& settings, const DeletionRequest& request,
                              std::shared_ptr<spdlog::logger> log = nullptr);

// Waits up to `timeout` for the deletion under way to end; true when none runs.
bool wait_for_deletion(std::chrono::milliseconds timeout);

// Deletes what the request names, in small batches that each hold the archive's write lock
// briefly, so searches keep answering and the indexer keeps indexing. Then wipes the
// database file (see wipe_deleted_text) and logs the counts, never what was deleted.
// A deletion cut short by a crash is finished at the next start (resume_deletions).
// `batch_limit` (tests, benchmarks) caps the rows per batch. A database failure ends it,
// leaving its journal for the next start.
Expected<DeletionCounts> delete_captures(const Settings& settings, const DeletionRequest& request,
                                         std::shared_ptr<spdlog::logger> log = nullptr,
                                         int batch_limit = 500);

// Leaves nothing of deleted rows readable in the database file or its WAL: the full-text
// index is merged (its old segments still hold the deleted words), freed pages are zeroed
// (secure_delete) and given back to the file system where the file allows it, and the WAL
// is checkpointed and truncated. The WAL stays bounded meanwhile: a step that leaves it
// larger than a few tens of megabytes empties it before the next step.
Expected<void> wipe_deleted_text(const Settings& settings, std::shared_ptr<spdlog::logger> log = nullptr);

// Finishes a deletion that a crash interrupted. Called once at start-up.
Expected<void> resume_deletions(const Settings& settings, std::shared_ptr<spdlog::logger> log = nullptr);

// For a database file that does not exist yet: created so that freed pages can be given
// back to the file system without rewriting the whole file.
void prepare_database_file(const std::string& database_path);

}  // namespace lumaret::server

#pragma once
// DatabaseManager: the server's only access to the archive database "lumaret.sqlite".
// One instance per user (the indexer thread, each request); its connection belongs to the
// thread that created it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/enums.h"
#include "expected.h"

struct sqlite3;
namespace spdlog {
class logger;
}

namespace lumaret::server {

// NULL, INTEGER, REAL, TEXT (BLOBs come back as text).
using DbValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// One result row, readable by position and by column name.
struct Row {
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<DbValue> values;

  const DbValue& operator[](std::size_t index) const { return values.at(index); }
  const DbValue& operator[](std::string_view column) const;  // throws std::out_of_range
  // The column as text; NULL gives nullopt. Numbers are formatted.
  std::optional<std::string> text(std::string_view column) const;
};
using Rows = std::vector<Row>;

// What a statement yields: its rows, or with the commit flag the number of changed rows.
using QueryOutcome = std::variant<Rows, std::int64_t>;

struct Snapshot {
  std::optional<std::string> timestamp;  // local time, YYYY-MM-DD HH:MM:SS
  std::string url;
  std::string domain;
  std::string filename;  // day folder + "/" + archive name without ".webp"
  std::optional<std::string> title;
  std::string ocr_text;
  std::string ax_text;
  // The moment as Unix time; without it, the one `timestamp` stands for in today's zone rules.
  std::optional<std::int64_t> utc_second = std::nullopt;
};

// The full-text column (or table) a search in this scope matches: the only text that becomes
// part of a search's SQL; everything else is bound.
std::string_view match_target(ResultType scope);

// A band of the local clock, both ends included, as HH:MM:SS; a `from` later than `to` runs
// past midnight (22:00:00 to 05:59:59).
struct ClockSpan {
  std::string from, to;
};

// What one search asks of the archive, as the query plan decided it. Without an expression
// it browses the captures newest first. Every value is bound; only `target` picks SQL text.
struct SnapshotSearch {
  std::optional<std::string> expression;  // an FTS5 MATCH expression
  ResultType target = ResultType::BOTH;   // the full-text columns the expression matches
  std::optional<std::string> site;        // lower-case host: that site and its subdomains
  std::string start_time, end_time;       // inclusive, YYYY-MM-DD HH:MM:SS
  std::optional<ClockSpan> clock;         // only captures made at these times of day
  SortOption sort = SortOption::RELEVANCE;
  std::int64_t limit = 20, offset = 0;
};

// Whether the file at the database path is still the one a connection holds.
enum class DatabaseFile {
  CURRENT,      // same device and inode as when the connection opened it
  REPLACED,     // another file now has the name (a backup restored, a copy moved over it)
  MISSING,      // nothing has the name any more
  LOG_REPLACED  // the main file is the same, but its write-ahead log was deleted or replaced
};

// The work of the statements a thread runs while one of these is alive is bounded: each
// statement is stopped (SQLITE_INTERRUPT) once it has run `limit`, or as soon as `abandoned`
// says its result is no longer wanted (the client went away). A request's handler holds one.
class StatementBudget {
 public:
  StatementBudget(std::chrono::milliseconds limit, std::function<bool()> abandoned = nullptr);
  ~StatementBudget();
  StatementBudget(const StatementBudget&) = delete;
  StatementBudget& operator=(const StatementBudget&) = delete;
  // Whether a statement was stopped for its time, or because it was abandoned.
  bool timed_out() const { return timed_out_; }
  bool was_abandoned() const { return abandoned_seen_; }

  // For the connections' progress handler: whether the statement under way must stop.
  static bool stop_now();
  // Called as each statement starts.
  static void statement_starts();

 private:
  std::chrono::milliseconds limit_;
  std::function<bool()> abandoned_;
  std::chrono::steady_clock::time_point deadline_{};
  bool timed_out_ = false, abandoned_seen_ = false;
  StatementBudget* outer_;
};

// Why a statement or an opening failed: SQLite's (extended) result code, or 0 when the
// manager refused it itself, and a message that says what failed and why.
struct DbError {
  int code = 0;
  std::string message;
};
template <class T>
using DbResult = Expected<T, DbError>;

// A stored capture as a deletion removes it: its row, its archive's name and its address.
struct StoredCapture {
  std::int64_t id = 0;
  std::string filename;
  std::string url;
};

class DatabaseManager {
 public:
  // CREATE makes a missing file (the indexer, the archive's one writer); EXISTING leaves a
  // missing file missing, so that a reader never puts an empty archive in its place.
  enum class Open { CREATE, EXISTING };

  // Connects and brings the file to this program's layout (db/schema.h); never throws. A file
  // of a later layout leaves it unconnected, with the reason in the log. `log` defaults to
  // spdlog's default logger.
  explicit DatabaseManager(std::string database_path, std::shared_ptr<spdlog::logger> log = nullptr,
                           Open mode = Open::CREATE);
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  bool connected() const { return db_ != nullptr; }
  // Connected, or why the last opening failed.
  DbResult<void> opened() const;

  // Compares the file at the path (device and inode), and its write-ahead log, with the ones
  // the connection holds. CURRENT without a connection. Costs two stat calls.
  DatabaseFile file_state() const;
  // Reopens the connection (and ensures the schema) unless the file is CURRENT; returns what
  // was found. A log that was replaced is first folded into the main file through the
  // connection, which still holds the deleted one. The log and shared-memory files of a
  // file that was replaced or deleted are removed, so that the new file is never read
  // through them. `rows_before` (if given) gets the number of snapshots the old file held.
  // With Open::EXISTING a MISSING file stays unconnected.
  DatabaseFile reopen_if_changed(std::int64_t* rows_before = nullptr);
  // Closes and opens the connection again, and ensures the schema: after a write failed for
  // a reason that can pass (a read-only file, a full disk), a fresh connection sees the file
  // as it is now. The error is the opening's.
  DbResult<void> reopen();

  // Copies the write-ahead log into the main file so that the main file alone holds every
  // committed row; `truncate` also empties the log file (it waits for readers up to the busy
  // timeout). An error when not everything could be copied.
  DbResult<void> checkpoint(bool truncate);

  // Whether the full-text index covers `title` and `url` besides the two texts.
  DbResult<bool> indexes_titles();
  // Settles a full-text index that opening rebuilt (db/schema.h, step 3): its segments are
  // moved to the levels their size would have reached by merging, and the file gets it from
  // the write-ahead log. Done when the index is the current one. REQUIRES: nothing else writes
  // to the file meanwhile (run it at start-up).
  DbResult<void> upgrade_full_text_index();
  // Whether the full-text index is the current one: its own tokenizer (word forms, CJK words)
  // and the parts of joined words; and whether `snapshots` has the column of those parts.
  DbResult<bool> indexes_word_forms();
  DbResult<bool> has_word_parts();

  // The archive's counts and its newest and oldest capture time (nullopt when it is empty);
  // the error says what could not be read.
  DbResult<std::int64_t> count_snapshots();
  DbResult<std::optional<std::string>> get_latest_timestamp();
  DbResult<std::optional<std::string>> get_oldest_timestamp();
  DbResult<std::int64_t> count_recent_snapshots(int hours = 24);

  // Stored and committed, or the database's reason why not. `word_parts`: the parts of the
  // texts' words that punctuation joined (search_tokenizer.h), indexed beside them.
  DbResult<void> insert_snapshot(const Snapshot& snapshot, std::string_view word_parts = {});

  // One page of matching rows (every column), or why the search failed.
  DbResult<Rows> query_snapshots(std::string_view phrase, std::string_view start_time,
                                 std::string_view end_time, ResultType scope = ResultType::BOTH,
                                 SortOption sort = SortOption::RELEVANCE, int rows_per_page = 20,
                                 int page = 1);
  // Number of all matches of the same search (for paging), or why it failed.
  DbResult<std::int64_t> count_matches(std::string_view phrase, std::string_view start_time,
                                       std::string_view end_time, ResultType scope = ResultType::BOTH);

  // A search's page of rows (browsing gives id, timestamp, url, domain, filename and title;
  // a word search every column) and the number of all its matches.
  DbResult<Rows> find_snapshots(const SnapshotSearch& search);
  DbResult<std::int64_t> count_snapshots(const SnapshotSearch& search);
  // In how many snapshots each of these index terms occurs; a term the archive never holds
  // is left out.
  DbResult<std::map<std::string, std::int64_t>> word_counts(const std::vector<std::string>& words);

  // Pages of the file kept in memory by this connection (KiB): a reader that serves many
  // requests keeps the timestamp index of a big archive at hand.
  DbResult<void> keep_in_memory(std::int64_t kib);
  // How long a statement waits for another connection's lock before it fails.
  DbResult<void> wait_for_locks(std::chrono::milliseconds timeout);
  // Gathers the statistics the query planner chooses its indexes by (after a bulk load).
  DbResult<void> analyze();

  // A transaction over the statements that follow, until commit() or rollback(). `immediate`
  // takes the write lock at once, so that no other writer comes between.
  DbResult<void> begin(bool immediate = false);
  DbResult<void> commit();
  DbResult<void> rollback();

  // --- The indexer's bookkeeping ---
  // The id the next inserted row gets (AUTOINCREMENT never reuses one, even after a deletion).
  DbResult<std::int64_t> next_row_id();
  // The archive name stored in row `id`; nullopt when there is no such row (or it names none).
  DbResult<std::optional<std::string>> filename_of(std::int64_t id);

  // --- Deletion and retention ---
  // UTC seconds (Unix time) bound the captures: `before` exclusive, `from` inclusive.
  // "Before" also counts a capture of no known time.
  // The stored domains (authorities), each once.
  DbResult<std::vector<std::string>> stored_domains();
  // The capture with this id (none or one).
  DbResult<std::vector<StoredCapture>> capture_with_id(std::int64_t id);
  // The next `limit` captures of one domain after `after_id`, by id.
  DbResult<std::vector<StoredCapture>> captures_of_domain(const std::string& domain, std::int64_t before,
                                                          std::int64_t after_id, std::int64_t limit);
  // Any `limit` captures before a time (a deletion of everything).
  DbResult<std::vector<StoredCapture>> captures_before(std::int64_t before, std::int64_t limit);
  // Any `limit` captures of a time range (these have a time).
  DbResult<std::vector<StoredCapture>> captures_between(std::int64_t from, std::int64_t before,
                                                        std::int64_t limit);
  // The numbers of the same captures, all of them.
  DbResult<std::int64_t> count_with_id(std::int64_t id);
  DbResult<std::int64_t> count_of_domain(const std::string& domain, std::int64_t before);
  DbResult<std::int64_t> count_before(std::int64_t before);
  DbResult<std::int64_t> count_between(std::int64_t from, std::int64_t before);
  // Captures that have a time, and those strictly earlier than `before` (no time: not counted).
  DbResult<std::int64_t> count_dated();
  DbResult<std::int64_t> count_dated_before(std::int64_t before);
  // The UTC second of the n-th oldest capture that has one; nullopt when there is none.
  DbResult<std::optional<std::int64_t>> nth_oldest_utc_second(std::int64_t n);
  // The first and last local time among the captures strictly earlier than `before`.
  DbResult<std::pair<std::optional<std::string>, std::optional<std::string>>> time_span_before(
      std::int64_t before);
  // Deletes these rows (the caller holds the transaction); the number deleted.
  DbResult<std::int64_t> delete_snapshots(const std::vector<std::int64_t>& ids);
  // Deleted cells and freed pages are overwritten with zeros from now on.
  DbResult<void> overwrite_deleted_content();
  // Rows changed by this connection since it opened (a merge step that changes fewer than
  // two found nothing to merge).
  DbResult<std::int64_t> total_changes();
  // One step of merging the full-text index's segments, of about `pages` pages; a negative
  // number first gathers every segment into the merge.
  DbResult<void> merge_full_text_index(int pages);
  // The file's vacuum mode (0 none, 1 full, 2 incremental), its free pages, their bytes and
  // the file's size.
  DbResult<std::int64_t> vacuum_mode();
  DbResult<std::int64_t> free_pages();
  DbResult<std::int64_t> free_bytes();
  DbResult<std::int64_t> file_bytes();
  // Gives up to `pages` free pages back to the file system (incremental mode).
  DbResult<void> incremental_vacuum(int pages);
  // Rewrites the whole file in incremental mode, from then on giving pages back one by one.
  DbResult<void> vacuum_into_incremental_mode();

  const std::string& database_path() const { return database_path_; }

  // For a process that ends: when the file at `path` is no longer the one this process's
  // connections opened (a backup restored over it, or deleted) and nobody has looked since,
  // the replaced file's write-ahead log and shared index still lie beside it under its name;
  // the next opening would lay that log over the new file. They are removed, and the log
  // says so. Nothing happens while the file is the one opened.
  static void forget_replaced_side_files(const std::string& path, spdlog::logger& log);

  struct FileId {
    unsigned long long device = 0, inode = 0;
    bool present = false;
  };

 private:
  // Tests reach the statement runner itself (tests/support/raw_sql.h): to check the schema,
  // to break a file on purpose, and to test the runner.
  friend struct RawSql;

  // Opens (again): a connection already open is closed first.
  DbResult<void> connect_db();
  DbResult<void> open_connection();
  // Runs one statement: its rows, or with `commit` the number of changed rows.
  DbResult<QueryOutcome> execute_query(std::string_view sql, const std::vector<DbValue>& params = {},
                                       bool commit = false);
  DbResult<void> run(std::string_view sql, const std::vector<DbValue>& params = {});
  // The number a counting statement yields.
  DbResult<std::int64_t> count(std::string_view sql, const std::vector<DbValue>& params = {});
  DbResult<std::vector<StoredCapture>> stored_captures(std::string_view sql,
                                                       const std::vector<DbValue>& params);
  static FileId file_id(const std::string& path);
  void remember_files();
  void forget_stale_side_files();
  // The error of the connection's last failed call.
  DbError connection_error() const;
  DbResult<Rows> matching_rows(std::string_view phrase, std::string_view start_time,
                               std::string_view end_time, ResultType scope, SortOption sort,
                               std::int64_t limit, std::int64_t offset,
                               const std::optional<ClockSpan>& clock = std::nullopt);
  DbResult<std::int64_t> count_matching(std::string_view phrase, std::string_view start_time,
                                        std::string_view end_time, ResultType scope,
                                        const std::optional<ClockSpan>& clock);
  // The ranking's column weights as a condition of a relevance-ordered search.
  std::string_view rank_weights();
  // `what`, with the reason it failed.
  static DbError failure(std::string_view what, const DbError& reason);
  void lift_rebuilt_index();
  void forget_summary_if_changed();
  struct Summary;
  template <typename T, typename Read>
  DbResult<T> summary_figure(std::optional<T> Summary::*slot, Read read);

  std::string database_path_;
  std::shared_ptr<spdlog::logger> log_;
  Open mode_;
  sqlite3* db_ = nullptr;
  DbError open_error_;  // of the last opening, when it failed
  FileId main_file_, wal_file_, shm_file_;

  // The archive's summary (counts and first and last capture) changes only when a transaction
  // commits: another connection's commit moves PRAGMA data_version, this one's the total of
  // changes. Every page shows the summary, and counting a million rows for each was most of
  // what an initial page cost; it is now read again only after a change.
  struct Summary {
    std::int64_t data_version = -1, own_changes = -1;
    std::optional<std::int64_t> count;
    std::optional<std::optional<std::string>> latest, oldest;
    std::string recent_bound;
    std::int64_t recent = 0;
  };
  Summary summary_;
};

// A row as a column name -> value map (tests and diagnostics).
std::map<std::string, DbValue> row_to_dict(const Row& row);
// The ORDER BY clause body for a sort, e.g. "bm25(snapshots_fts) ASC".
std::string_view get_sort_field(SortOption sort);

}  // namespace lumaret::server

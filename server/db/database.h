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

class DatabaseManager {
 public:
  // CREATE makes a missing file (the indexer, the archive's one writer); EXISTING leaves a
  // missing file missing, so that a reader never puts an empty archive in its place.
  enum class Open { CREATE, EXISTING };

  // Connects and brings the file to this program's layout (db/schema.h); never throws. A file
  // of a later layout leaves it unconnected, with the reason as the last error. `log` defaults to spdlog's
  // default logger.
  explicit DatabaseManager(std::string database_path, std::shared_ptr<spdlog::logger> log = nullptr,
                           Open mode = Open::CREATE);
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // Opens (again): a connection already open is closed first.
  void connect_db();
  bool connected() const { return db_ != nullptr; }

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
  // as it is now.
  void reopen();

  // Copies the write-ahead log into the main file so that the main file alone holds every
  // committed row; `truncate` also empties the log file (it waits for readers up to the busy
  // timeout). False when not everything could be copied.
  bool checkpoint(bool truncate);

  // The SQLite result code and message of the last failed statement or opening (0 and ""
  // after a success).
  int last_error_code() const { return last_error_code_; }
  const std::string& last_error() const { return last_error_; }

  // nullopt on error or without a connection.
  std::optional<QueryOutcome> execute_query(std::string_view sql, const std::vector<DbValue>& params = {},
                                            bool commit = false);

  // Whether the full-text index covers `title` and `url` besides the two texts.
  bool indexes_titles();
  // Rebuilds a full-text index made before titles and addresses were indexed into one that
  // covers them, in one transaction (an interruption leaves the old index as it was; the next
  // start tries again), with its progress in the log. True when the index covers them
  // afterwards. REQUIRES: nothing else writes to the file meanwhile (run it at start-up).
  bool upgrade_full_text_index();

  // The archive's counts and its newest and oldest capture time (nullopt when it is empty);
  // the error says what could not be read.
  Expected<std::int64_t> count_snapshots();
  Expected<std::optional<std::string>> get_latest_timestamp();
  Expected<std::optional<std::string>> get_oldest_timestamp();
  Expected<std::int64_t> count_recent_snapshots(int hours = 24);

  // Stored and committed, or why not.
  Expected<void> insert_snapshot(const Snapshot& snapshot);

  // One page of matching rows (every column), or why the search failed.
  Expected<Rows> query_snapshots(std::string_view phrase, std::string_view start_time,
                                 std::string_view end_time, ResultType scope = ResultType::BOTH,
                                 SortOption sort = SortOption::RELEVANCE, int rows_per_page = 20,
                                 int page = 1);
  // Number of all matches of the same search (for paging), or why it failed.
  Expected<std::int64_t> count_matches(std::string_view phrase, std::string_view start_time,
                                       std::string_view end_time, ResultType scope = ResultType::BOTH);

  // A search's page of rows (browsing gives id, timestamp, url, domain, filename and title;
  // a word search every column) and the number of all its matches.
  Expected<Rows> find_snapshots(const SnapshotSearch& search);
  Expected<std::int64_t> count_snapshots(const SnapshotSearch& search);
  // In how many snapshots each of these index terms occurs; a term the archive never holds
  // is left out.
  Expected<std::map<std::string, std::int64_t>> word_counts(const std::vector<std::string>& words);

  // Pages of the file kept in memory by this connection (KiB): a reader that serves many
  // requests keeps the timestamp index of a big archive at hand.
  void keep_in_memory(std::int64_t kib);

  const std::string& database_path() const { return database_path_; }

  struct FileId {
    unsigned long long device = 0, inode = 0;
    bool present = false;
  };

 private:
  static FileId file_id(const std::string& path);
  void remember_files();
  void forget_stale_side_files();
  void fail_with(int code, const std::string& message);
  Expected<Rows> matching_rows(std::string_view phrase, std::string_view start_time,
                               std::string_view end_time, ResultType scope, SortOption sort,
                               std::int64_t limit, std::int64_t offset,
                               const std::optional<ClockSpan>& clock = std::nullopt);
  Expected<std::int64_t> count_matching(std::string_view phrase, std::string_view start_time,
                                        std::string_view end_time, ResultType scope,
                                        const std::optional<ClockSpan>& clock);
  // The ranking's column weights as a condition of a relevance-ordered search.
  std::string_view rank_weights();
  // `what` with the reason of the last failure.
  std::string failure(std::string_view what) const;
  void lift_rebuilt_index();
  void forget_summary_if_changed();
  struct Summary;
  template <typename T, typename Read>
  Expected<T> summary_figure(std::optional<T> Summary::*slot, Read read);

  std::string database_path_;
  std::shared_ptr<spdlog::logger> log_;
  Open mode_;
  sqlite3* db_ = nullptr;
  FileId main_file_, wal_file_, shm_file_;
  int last_error_code_ = 0;
  std::string last_error_;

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

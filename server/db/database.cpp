#include "db/database.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "db/fts_levels.h"
#include "db/schema.h"
#include "db/search_tokenizer.h"
#include "timestamps.h"

namespace lumaret::server {

namespace {

// Long enough to outlast any single insert of the indexer, short enough that a request
// never hangs for good on a stuck writer.
constexpr int BUSY_TIMEOUT_MS = 5000;
// After a checkpoint the log file is cut back to this size instead of keeping its largest.
constexpr int JOURNAL_SIZE_LIMIT = 4 * 1024 * 1024;

// The columns of `snapshots` that a search answers (the parts of joined words only serve the
// index).
constexpr std::string_view SNAPSHOT_COLUMNS =
    "snapshots.id, snapshots.timestamp, snapshots.url, snapshots.domain, snapshots.filename, "
    "snapshots.title, snapshots.ocr_text, snapshots.ax_text";

constexpr std::string_view SEARCH_FROM =
    "FROM snapshots JOIN snapshots_fts ON snapshots.id = snapshots_fts.rowid "
    "WHERE {} MATCH ? AND timestamp >= ? AND timestamp <= ?";

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); });
}

struct StatementGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

DbValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
}

int bind_value(sqlite3_stmt* stmt, int index, const DbValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return sqlite3_bind_null(stmt, index);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return sqlite3_bind_int64(stmt, index, v);
        else if constexpr (std::is_same_v<T, double>)
          return sqlite3_bind_double(stmt, index, v);
        else
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      },
      value);
}

DbValue optional_text(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

std::optional<std::string> value_text(const DbValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return std::nullopt;
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else
          return fmt::format("{}", v);
      },
      value);
}

}  // namespace

const DbValue& Row::operator[](std::string_view column) const {
  if (columns) {
    auto it = std::find(columns->begin(), columns->end(), column);
    if (it != columns->end()) return values.at(static_cast<std::size_t>(it - columns->begin()));
  }
  throw std::out_of_range(fmt::format("no column named {}", column));
}

std::optional<std::string> Row::text(std::string_view column) const { return value_text((*this)[column]); }

namespace {

bool same_file(const DatabaseManager::FileId& a, const DatabaseManager::FileId& b) {
  return a.present && b.present && a.device == b.device && a.inode == b.inode;
}

// The files each database path had when a connection of this process last opened it.
struct KnownFiles {
  DatabaseManager::FileId main, wal, shm;
};
std::mutex known_mutex;
std::map<std::string, KnownFiles> known_files;
// Connections of this process open on each path. Once the last one closes, no connection
// holds the old files any more, and a file with a recycled inode number must not be taken
// for one of them (that would delete a live log).
std::map<std::string, int> path_users;

}  // namespace

// The only texts that become part of a search's SQL; everything else is bound.
std::string_view match_target(ResultType scope) {
  switch (scope) {
    case ResultType::OCR:
      return "snapshots_fts.ocr_text";
    case ResultType::AX:
      return "snapshots_fts.ax_text";
    case ResultType::BOTH:
      break;
  }
  return "snapshots_fts";
}

DatabaseManager::DatabaseManager(std::string database_path, std::shared_ptr<spdlog::logger> log, Open mode)
    : database_path_(std::move(database_path)),
      log_(log ? std::move(log) : spdlog::default_logger()),
      mode_(mode) {
  {
    std::lock_guard<std::mutex> lock(known_mutex);
    ++path_users[database_path_];
  }
  // A failed opening is logged; every later statement then says it has no connection.
  (void)connect_db();
  remember_files();
}

DatabaseManager::~DatabaseManager() {
  sqlite3_close_v2(db_);
  std::lock_guard<std::mutex> lock(known_mutex);
  if (--path_users[database_path_] <= 0) {
    path_users.erase(database_path_);
    known_files.erase(database_path_);
  }
}

DbError DatabaseManager::connection_error() const {
  return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

DbError DatabaseManager::failure(std::string_view what, const DbError& reason) {
  return {reason.code,
          reason.message.empty() ? std::string(what) : fmt::format("{}: {}", what, reason.message)};
}

DatabaseManager::FileId DatabaseManager::file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

// Taken once the connection has read the file, so that its log exists too.
void DatabaseManager::remember_files() {
  if (!db_) {
    main_file_ = wal_file_ = FileId{};
    return;
  }
  main_file_ = file_id(database_path_);
  wal_file_ = file_id(database_path_ + "-wal");
  shm_file_ = file_id(database_path_ + "-shm");
  {
    std::lock_guard<std::mutex> lock(known_mutex);
    known_files[database_path_] = {main_file_, wal_file_, shm_file_};
  }
  // The name may have changed hands between the opening and the stat: then the next check
  // must see a changed file, not take the new one for ours.
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    main_file_ = FileId{};
}

DatabaseFile DatabaseManager::file_state() const {
  if (!db_) return DatabaseFile::CURRENT;
  const FileId now = file_id(database_path_);
  if (!now.present) return DatabaseFile::MISSING;
  if (!main_file_.present || now.device != main_file_.device || now.inode != main_file_.inode)
    return DatabaseFile::REPLACED;
  // While any connection is open SQLite never deletes the log itself: a log that is gone or
  // another file was removed by someone else, and the rows only it holds are invisible to
  // every new connection.
  if (wal_file_.present) {
    const FileId wal = file_id(database_path_ + "-wal");
    if (!wal.present || wal.device != wal_file_.device || wal.inode != wal_file_.inode)
      return DatabaseFile::LOG_REPLACED;
  }
  return DatabaseFile::CURRENT;
}

DatabaseFile DatabaseManager::reopen_if_changed(std::int64_t* rows_before) {
  const DatabaseFile state = file_state();
  if (state == DatabaseFile::CURRENT) return state;
  switch (state) {
    case DatabaseFile::LOG_REPLACED:
      // The connection still holds the deleted log: copying it into the main file saves
      // the rows that only it holds, and leaves the shared index describing an empty log.
      if (auto copied = checkpoint(true))
        log_->warn(
            "The write-ahead log of {} was deleted or replaced; its rows were copied into the database",
            database_path_);
      else
        log_->error("The write-ahead log of {} was deleted or replaced, and its rows could not be copied: {}",
                    database_path_, copied.error().message);
      break;
    case DatabaseFile::REPLACED:
      log_->warn("The database file {} was replaced; opening the new one", database_path_);
      break;
    case DatabaseFile::MISSING:
      log_->warn("The database file {} was deleted while the server ran", database_path_);
      break;
    case DatabaseFile::CURRENT:
      break;
  }
  if (rows_before) {
    // The connection still reads the old file, deleted or not.
    *rows_before = 0;
    if (auto outcome = execute_query("SELECT COUNT(*) FROM snapshots")) {
      const auto& r = std::get<Rows>(*outcome);
      if (!r.empty())
        if (const auto* n = std::get_if<std::int64_t>(&r.front()[0])) *rows_before = *n;
    }
  }
  // Emptied into the old file, the old log holds nothing that could be read as the new
  // file's (connect_db removes it and the old index before the new file is opened). Readers
  // still holding part of the log only leave it to be removed with the old file.
  if (state != DatabaseFile::LOG_REPLACED) (void)checkpoint(true);
  (void)reopen();  // a failed opening is logged, and the next check tries again
  return state;
}

DbResult<void> DatabaseManager::reopen() {
  auto connected = connect_db();
  remember_files();
  return connected;
}

DbResult<void> DatabaseManager::checkpoint(bool truncate) {
  if (!db_) return Unexpected(DbError{SQLITE_CANTOPEN, "no active database connection"});
  int log_frames = -1, copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(
      db_, "main", truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  if (rc != SQLITE_OK) return Unexpected(DbError{rc, sqlite3_errmsg(db_)});
  if (log_frames != copied)
    return Unexpected(DbError{SQLITE_BUSY, fmt::format("{} of {} log frames copied", copied, log_frames)});
  return {};
}

// A database that was read-only for a while leaves behind the log and shared-memory files
// SQLite created then, with the database's mode of the time: a connection that cannot write
// them stays read-only even after the database itself became writable again.
static void restore_side_file_modes(const std::string& path, spdlog::logger& log) {
  struct stat main {};
  if (::stat(path.c_str(), &main) != 0 || ::access(path.c_str(), W_OK) != 0) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(side.c_str(), W_OK) == 0)
      continue;
    if (::chmod(side.c_str(), main.st_mode & 07777) == 0)
      log.warn("Made {} writable again, like the database file", side);
  }
}

// The log and shared-memory files under the database's name may still be those of a file
// that was replaced or deleted (a backup is restored without them) while connections of
// this process hold them: a new connection would read the new file through the old file's
// index (its page count, its log). They are removed before the new file is opened, unless
// someone already put others in their place.
void DatabaseManager::forget_replaced_side_files(const std::string& path, spdlog::logger& log) {
  std::lock_guard<std::mutex> lock(known_mutex);
  auto it = known_files.find(path);
  if (it == known_files.end() || !it->second.main.present) return;
  const FileId now = file_id(path);
  if (same_file(now, it->second.main)) return;
  int removed = 0;
  if (same_file(file_id(path + "-wal"), it->second.wal)) removed += ::unlink((path + "-wal").c_str()) == 0;
  if (same_file(file_id(path + "-shm"), it->second.shm)) removed += ::unlink((path + "-shm").c_str()) == 0;
  const std::string side =
      removed ? "; the old file's write-ahead log was removed, so that it is never read as the new file's"
              : "";
  // Said as the indexer says it when it notices first: a deleted file's snapshots are gone.
  if (now.present)
    log.warn("The database file {} was replaced while the server ran{}", path, side);
  else
    log.error("The database file {} was deleted while the server ran; its snapshots are gone{}", path, side);
  known_files.erase(it);
}

void DatabaseManager::forget_stale_side_files() {
  std::lock_guard<std::mutex> lock(known_mutex);
  auto it = known_files.find(database_path_);
  if (it == known_files.end() || !it->second.main.present ||
      same_file(file_id(database_path_), it->second.main))
    return;
  if (same_file(file_id(database_path_ + "-wal"), it->second.wal))
    ::unlink((database_path_ + "-wal").c_str());
  if (same_file(file_id(database_path_ + "-shm"), it->second.shm))
    ::unlink((database_path_ + "-shm").c_str());
  known_files.erase(it);
}

namespace {
thread_local StatementBudget* current_budget = nullptr;
// Progress calls come every so many virtual machine steps: a few thousand a second on a
// busy machine, so a stop is seen within a millisecond or two.
constexpr int PROGRESS_STEPS = 10000;
int progress(void*) { return StatementBudget::stop_now() ? 1 : 0; }
}  // namespace

StatementBudget::StatementBudget(std::chrono::milliseconds limit, std::function<bool()> abandoned)
    : limit_(limit),
      abandoned_(std::move(abandoned)),
      // Statements run outside execute_query (the layout's upgrade steps) count from here.
      deadline_(std::chrono::steady_clock::now() + limit),
      outer_(current_budget) {
  current_budget = this;
}

StatementBudget::~StatementBudget() { current_budget = outer_; }

void StatementBudget::statement_starts() {
  if (current_budget) current_budget->deadline_ = std::chrono::steady_clock::now() + current_budget->limit_;
}

bool StatementBudget::stop_now() {
  StatementBudget* b = current_budget;
  if (!b) return false;
  if (b->abandoned_ && b->abandoned_()) return b->abandoned_seen_ = true;
  if (std::chrono::steady_clock::now() > b->deadline_) return b->timed_out_ = true;
  return false;
}

DbResult<void> DatabaseManager::opened() const {
  if (!db_) return Unexpected(open_error_);
  return {};
}

DbResult<void> DatabaseManager::connect_db() {
  auto opening = open_connection();
  if (!opening) open_error_ = opening.error();
  return opening;
}

DbResult<void> DatabaseManager::open_connection() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  summary_ = Summary{};  // a new connection counts its own versions from scratch
  forget_stale_side_files();
  restore_side_file_modes(database_path_, *log_);
  register_search_tokenizer();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (mode_ == Open::CREATE ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(database_path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    log_->info("Error connecting to database: {}", error.message);
    sqlite3_close_v2(db);
    return Unexpected(std::move(error));
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  sqlite3_progress_handler(db, PROGRESS_STEPS, progress, nullptr);
  // WAL lets searches read while the indexer writes. This is also the first read of the file:
  // a file that is no database is reported here, once, instead of failing every later
  // statement silently. Any other failure to switch keeps the file in its current mode.
  char* error = nullptr;
  rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, &error);
  if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
    DbError failed{rc, error ? error : sqlite3_errstr(rc)};
    log_->info("Error connecting to database: {}", failed.message);
    sqlite3_free(error);
    sqlite3_close_v2(db);
    return Unexpected(std::move(failed));
  }
  if (rc != SQLITE_OK) log_->debug("Error executing query: {}", error ? error : sqlite3_errstr(rc));
  sqlite3_free(error);
  error = nullptr;
  sqlite3_exec(db, fmt::format("PRAGMA journal_size_limit = {}", JOURNAL_SIZE_LIMIT).c_str(), nullptr,
               nullptr, nullptr);
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, &error) != SQLITE_OK) {
    DbError failed{sqlite3_errcode(db), error ? error : sqlite3_errmsg(db)};
    log_->info("Error connecting to database: {}", failed.message);
    sqlite3_free(error);
    sqlite3_close_v2(db);
    return Unexpected(std::move(failed));
  }
  // Freed cells and pages are overwritten with zeros, so that a deleted capture's text is not
  // left readable in the file (Debian's library does this by default; others may not).
  sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
  // The layout this program reads and writes; a file from a later version is refused whole.
  auto layout = upgrade_schema(db, *log_);
  if (!layout && read_schema_version(db).value_or(0) > schema_version()) {
    DbError failed{SQLITE_CANTOPEN, layout.error()};
    log_->error("Error connecting to database {}: {}", database_path_, failed.message);
    sqlite3_close_v2(db);
    return Unexpected(std::move(failed));
  }
  // A step that failed (a read-only file, a full disk) leaves the file at the last one that
  // completed; it is tried again at the next opening, and what can be read is read meanwhile.
  if (!layout) log_->error("{}", layout.error());
  db_ = db;
  log_->info("Connected to database successfully!");
  return {};
}

DbResult<QueryOutcome> DatabaseManager::execute_query(std::string_view sql,
                                                      const std::vector<DbValue>& params, bool commit) {
  if (!db_) {
    log_->info("No active database connection.");
    return Unexpected(DbError{SQLITE_CANTOPEN, "no active database connection"});
  }
  auto fail = [&]() -> DbResult<QueryOutcome> {
    DbError error = connection_error();
    log_->debug("Error executing query: {}", error.message);
    return Unexpected(std::move(error));
  };

  StatementGuard guard;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &guard.stmt, &tail) != SQLITE_OK)
    return fail();
  if (!guard.stmt) {
    log_->debug("Error executing query: no statement");
    return Unexpected(DbError{0, ""});
  }
  if (!is_blank(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    log_->debug("Error executing query: only one statement can be executed at a time");
    return Unexpected(DbError{0, ""});
  }
  for (std::size_t i = 0; i < params.size(); ++i)
    if (bind_value(guard.stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK) return fail();

  const sqlite3_int64 changes_before = sqlite3_total_changes64(db_);
  StatementBudget::statement_starts();
  Rows rows;
  std::shared_ptr<std::vector<std::string>> columns;
  int rc;
  while ((rc = sqlite3_step(guard.stmt)) == SQLITE_ROW) {
    if (commit) continue;
    if (!columns) {
      columns = std::make_shared<std::vector<std::string>>();
      for (int i = 0, n = sqlite3_column_count(guard.stmt); i < n; ++i)
        columns->emplace_back(sqlite3_column_name(guard.stmt, i));
    }
    Row row{columns, {}};
    const int n = sqlite3_column_count(guard.stmt);
    row.values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) row.values.push_back(column_value(guard.stmt, i));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail();
  // The connection is in autocommit mode: a finished statement is already committed.
  if (commit) {
    // Statements that change no rows (DDL, pragmas) leave the counter of the last change alone.
    if (sqlite3_total_changes64(db_) == changes_before) return QueryOutcome{std::int64_t{0}};
    return QueryOutcome{static_cast<std::int64_t>(sqlite3_changes64(db_))};
  }
  return QueryOutcome{std::move(rows)};
}

DbResult<bool> DatabaseManager::indexes_titles() {
  auto outcome =
      execute_query("SELECT COUNT(*) FROM pragma_table_info('snapshots_fts') WHERE name IN ('title', 'url')");
  if (!outcome) return Unexpected(failure("the full-text index's columns cannot be read", outcome.error()));
  const auto& rows = std::get<Rows>(*outcome);
  const auto* n = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front()[0]);
  return n && *n == 2;
}

DbResult<bool> DatabaseManager::indexes_word_forms() {
  auto outcome = execute_query(
      "SELECT (SELECT COUNT(*) FROM pragma_table_info('snapshots_fts') WHERE name = 'word_parts') + "
      "(SELECT COUNT(*) FROM pragma_table_info('snapshots') WHERE name = 'word_parts') + "
      "(SELECT COUNT(*) FROM sqlite_master WHERE name = 'snapshots_fts' AND sql LIKE "
      "'%tokenize=''lumaret''%')");
  if (!outcome) return Unexpected(failure("the full-text index's layout cannot be read", outcome.error()));
  const auto& rows = std::get<Rows>(*outcome);
  const auto* n = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front()[0]);
  return n && *n == 3;
}

DbResult<bool> DatabaseManager::has_word_parts() {
  auto outcome =
      execute_query("SELECT COUNT(*) FROM pragma_table_info('snapshots') WHERE name = 'word_parts'");
  if (!outcome) return Unexpected(failure("the columns of the snapshots cannot be read", outcome.error()));
  const auto& rows = std::get<Rows>(*outcome);
  const auto* n = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front()[0]);
  return n && *n == 1;
}

DbResult<void> DatabaseManager::upgrade_full_text_index() {
  if (!db_) return Unexpected(DbError{SQLITE_CANTOPEN, "no active database connection"});
  if (take_rebuilt_index()) {
    lift_rebuilt_index();
    // The new index lies in the write-ahead log; the main file gets it before anyone reads.
    // Readers that hold part of it leave the rest to the indexer's checkpoints.
    (void)checkpoint(true);
  }
  auto current = indexes_word_forms();
  if (!current) return Unexpected(current.error());
  if (!*current) return Unexpected(DbError{0, "the full-text index is not the current one"});
  return {};
}

// Built in one pass, the new index lies in a few large segments on its lowest levels, where
// the indexer's first writes would merge it whole: a stall of about a minute in a large
// archive. They are moved to the levels their size would have reached by merging. Its own
// connection and transaction: this one's copy of the index's layout is out of date once the
// record changes, and a failure leaves the index as the upgrade made it, only slower to
// write at first.
void DatabaseManager::lift_rebuilt_index() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database_path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return;
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  std::optional<int> lift;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    lift = lift_fts_segments(db, "snapshots_fts");
    // The library reads the changed record back, as any search would: a record it cannot use
    // is never committed.
    if (lift && *lift > 0 &&
        sqlite3_exec(db, "SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH 'lumaret' LIMIT 1",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      lift.reset();
    if (!lift || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      lift.reset();
    }
  }
  if (lift && *lift > 0) log_->info("The full-text index's segments were moved up {} levels", *lift);
  if (!lift) log_->info("The full-text index's segments stay where the rebuild left them");
  sqlite3_close_v2(db);
}

namespace {

// The first value of the first row, or what could not be read when the statement yielded
// nothing.
DbResult<DbValue> single_value(const DbResult<QueryOutcome>& outcome, std::string_view what) {
  if (outcome) {
    if (const auto* rows = std::get_if<Rows>(&*outcome);
        rows && !rows->empty() && !rows->front().values.empty())
      return rows->front()[0];
  }
  return Unexpected(
      DbError{outcome ? 0 : outcome.error().code, fmt::format("could not read {} from the database", what)});
}

DbResult<std::int64_t> single_count(const DbResult<QueryOutcome>& outcome, std::string_view what) {
  auto value = single_value(outcome, what);
  if (value)
    if (const auto* n = std::get_if<std::int64_t>(&*value)) return *n;
  return Unexpected(
      DbError{outcome ? 0 : outcome.error().code, fmt::format("could not read {} from the database", what)});
}

DbResult<std::optional<std::string>> single_text(const DbResult<QueryOutcome>& outcome,
                                                 std::string_view what) {
  auto value = single_value(outcome, what);
  if (!value) return Unexpected(value.error());
  return value_text(*value);
}

}  // namespace

void DatabaseManager::forget_summary_if_changed() {
  if (!db_) {
    summary_ = Summary{};
    return;
  }
  std::int64_t version = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    version = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  const std::int64_t changes = sqlite3_total_changes64(db_);
  // An unreadable version never matches, so nothing is kept on a guess.
  if (version < 0 || version != summary_.data_version || changes != summary_.own_changes) {
    summary_ = Summary{};
    if (version >= 0) {
      summary_.data_version = version;
      summary_.own_changes = changes;
    }
  }
}

// A summary figure: the one kept since the last commit, or `read` now (and kept when the
// connection could tell its version).
template <typename T, typename Read>
DbResult<T> DatabaseManager::summary_figure(std::optional<T> Summary::*slot, Read read) {
  forget_summary_if_changed();
  if (summary_.*slot) return *(summary_.*slot);
  DbResult<T> value = read();
  if (value && summary_.data_version >= 0) summary_.*slot = *value;
  return value;
}

DbResult<std::int64_t> DatabaseManager::count_snapshots() {
  return summary_figure(&Summary::count, [this] {
    return single_count(execute_query("SELECT COUNT(*) FROM snapshots"), "the number of snapshots");
  });
}

DbResult<std::optional<std::string>> DatabaseManager::get_latest_timestamp() {
  return summary_figure(&Summary::latest, [this] {
    return single_text(execute_query("SELECT MAX(timestamp) FROM snapshots"), "the latest timestamp");
  });
}

DbResult<std::optional<std::string>> DatabaseManager::get_oldest_timestamp() {
  return summary_figure(&Summary::oldest, [this] {
    return single_text(execute_query("SELECT MIN(timestamp) FROM snapshots"), "the oldest timestamp");
  });
}

DbResult<std::int64_t> DatabaseManager::count_recent_snapshots(int hours) {
  const std::int64_t since =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::hours(hours))
          .time_since_epoch()
          .count();
  const std::string bound = std::to_string(since);
  forget_summary_if_changed();
  // The bound moves each second, so only requests within one second share the count.
  if (!summary_.recent_bound.empty() && summary_.recent_bound == bound) return summary_.recent;
  auto recent = single_count(execute_query("SELECT COUNT(*) FROM snapshots WHERE utc_second >= ?", {since}),
                             "the number of recent snapshots");
  if (recent && summary_.data_version >= 0) {
    summary_.recent_bound = bound;
    summary_.recent = *recent;
  }
  return recent;
}

DbResult<void> DatabaseManager::insert_snapshot(const Snapshot& s, std::string_view word_parts) {
  static const std::string sql = fmt::format(
      "INSERT INTO snapshots (timestamp, url, domain, filename, title, ocr_text, ax_text, utc_second) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, COALESCE(?8, {}))",
      utc_second_of("?1"));
  static const std::string with_parts = fmt::format(
      "INSERT INTO snapshots (timestamp, url, domain, filename, title, ocr_text, ax_text, utc_second, "
      "word_parts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, COALESCE(?8, {}), ?9)",
      utc_second_of("?1"));
  const DbValue utc = s.utc_second ? DbValue(*s.utc_second) : DbValue(std::monostate{});
  std::vector<DbValue> values = {optional_text(s.timestamp), s.url,      s.domain,  s.filename,
                                 optional_text(s.title),     s.ocr_text, s.ax_text, utc};
  // A file whose index could not be rebuilt yet has no place for the parts.
  const bool parts = !word_parts.empty() && has_word_parts().value_or(false);
  if (parts) values.emplace_back(std::string(word_parts));
  auto inserted = execute_query(parts ? with_parts : sql, values, true);
  if (!inserted) return Unexpected(inserted.error());
  return {};
}

DbResult<void> DatabaseManager::run(std::string_view sql, const std::vector<DbValue>& params) {
  auto done = execute_query(sql, params, true);
  if (!done) return Unexpected(done.error());
  return {};
}

DbResult<std::int64_t> DatabaseManager::count(std::string_view sql, const std::vector<DbValue>& params) {
  auto outcome = execute_query(sql, params);
  if (!outcome) return Unexpected(outcome.error());
  return single_count(outcome, "a number");
}

DbResult<void> DatabaseManager::keep_in_memory(std::int64_t kib) {
  // A pragma that sets a value yields no rows.
  auto done = execute_query(fmt::format("PRAGMA cache_size = {}", -kib));
  if (!done) return Unexpected(done.error());
  return {};
}

DbResult<void> DatabaseManager::wait_for_locks(std::chrono::milliseconds timeout) {
  auto done = execute_query(fmt::format("PRAGMA busy_timeout = {}", timeout.count()), {}, true);
  if (!done) return Unexpected(done.error());
  return {};
}

DbResult<void> DatabaseManager::analyze() { return run("ANALYZE"); }

DbResult<void> DatabaseManager::begin(bool immediate) { return run(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
DbResult<void> DatabaseManager::commit() { return run("COMMIT"); }
DbResult<void> DatabaseManager::rollback() { return run("ROLLBACK"); }

namespace {

// Whether a page sorted by time is found faster by walking the timestamp index than by
// sorting every match.
// `outcome`: the number of matches and the highest id.
bool dense_matches(const DbResult<QueryOutcome>& outcome, std::int64_t rows_needed) {
  if (!outcome) return false;
  const auto& rows = std::get<Rows>(*outcome);
  if (rows.empty()) return false;
  const auto* matches = std::get_if<std::int64_t>(&rows.front()[0]);
  const auto* max_id = std::get_if<std::int64_t>(&rows.front()[1]);
  if (!matches || !max_id || *matches == 0) return false;
  // The walk reads about rows_needed * max_id / matches index entries, each far cheaper than
  // reading and sorting one matching row (a factor of about 100 was measured).
  return static_cast<double>(rows_needed) * static_cast<double>(*max_id) <
         50.0 * static_cast<double>(*matches) * static_cast<double>(*matches);
}

// The condition keeping the captures whose local clock time is within `clock`, its two
// parameters written as given ("?", or numbered); nothing without a span.
std::string clock_sql(const std::optional<ClockSpan>& clock, std::string_view from, std::string_view to) {
  if (!clock) return "";
  constexpr std::string_view at = "substr(timestamp, 12, 8)";
  return clock->from <= clock->to ? fmt::format(" AND {0} >= {1} AND {0} <= {2}", at, from, to)
                                  : fmt::format(" AND ({0} >= {1} OR {0} <= {2})", at, from, to);
}

// The span's two ends for binding, none without a span.
std::vector<DbValue> clock_values(const std::optional<ClockSpan>& clock) {
  if (!clock) return {};
  return {clock->from, clock->to};
}

}  // namespace

DbResult<Rows> DatabaseManager::query_snapshots(std::string_view phrase, std::string_view start_time,
                                                std::string_view end_time, ResultType scope, SortOption sort,
                                                int rows_per_page, int page) {
  // A page of 0 or less gives a negative offset, which SQLite treats as 0.
  return matching_rows(phrase, start_time, end_time, scope, sort, rows_per_page,
                       (static_cast<std::int64_t>(page) - 1) * rows_per_page);
}

DbResult<Rows> DatabaseManager::matching_rows(std::string_view phrase, std::string_view start_time,
                                              std::string_view end_time, ResultType scope, SortOption sort,
                                              std::int64_t limit, std::int64_t offset,
                                              const std::optional<ClockSpan>& clock) {
  // FTS5 rejects a query without any word as a syntax error; it simply matches nothing.
  if (db_ && is_blank(phrase)) return Rows{};
  const std::string_view target = match_target(scope);
  const std::string at_times = clock_sql(clock, "?", "?");
  const std::vector<DbValue> range = [&] {
    std::vector<DbValue> values{std::string(start_time), std::string(end_time)};
    for (DbValue& v : clock_values(clock)) values.push_back(std::move(v));
    return values;
  }();
  auto parameters = [&](std::vector<DbValue> before, std::vector<DbValue> after) {
    before.insert(before.end(), range.begin(), range.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  DbResult<QueryOutcome> outcome = QueryOutcome{};
  if (sort == SortOption::RELEVANCE) {
    // "ORDER BY rank" lets FTS5 sort its matches by bm25 on rowids and scores alone; the
    // snapshot rows are then read in that order only until the page is full. Same rows, same
    // order as ordering the joined rows by bm25(snapshots_fts), without reading the texts of
    // every match (several times faster for common words).
    outcome = execute_query(
        fmt::format("SELECT {} FROM snapshots_fts JOIN snapshots ON snapshots.id = snapshots_fts.rowid "
                    "WHERE {} MATCH ? AND timestamp >= ? AND timestamp <= ?{}{} ORDER BY snapshots_fts.rank "
                    "LIMIT ? OFFSET ?",
                    SNAPSHOT_COLUMNS, target, at_times, rank_weights()),
        parameters({std::string(phrase)}, {limit, offset}));
  } else if (dense_matches(execute_query(fmt::format("SELECT (SELECT COUNT(*) FROM snapshots_fts WHERE {} "
                                                     "MATCH ?), (SELECT MAX(id) FROM snapshots)",
                                                     target),
                                         {std::string(phrase)}),
                           std::max<std::int64_t>(offset, 0) + limit)) {
    // Many matches: walk the timestamp index in the wanted order, keeping the rows whose id
    // is among the matches, until the page is full, instead of sorting every match.
    outcome = execute_query(
        fmt::format(
            "SELECT {} FROM snapshots INDEXED BY timestamp_index WHERE timestamp >= ? AND timestamp <= ?{} "
            "AND id IN (SELECT rowid FROM snapshots_fts WHERE {} MATCH ?) ORDER BY {} LIMIT ? OFFSET ?",
            SNAPSHOT_COLUMNS, at_times, target, get_sort_field(sort)),
        parameters({}, {std::string(phrase), limit, offset}));
  } else {
    outcome = execute_query(
        fmt::format("SELECT {} {}{} ORDER BY {} LIMIT ? OFFSET ?", SNAPSHOT_COLUMNS,
                    fmt::format(fmt::runtime(SEARCH_FROM), target), at_times, get_sort_field(sort)),
        parameters({std::string(phrase)}, {limit, offset}));
  }
  if (!outcome) return Unexpected(failure("the search failed", outcome.error()));
  return std::get<Rows>(std::move(*outcome));
}

DbResult<std::int64_t> DatabaseManager::count_matches(std::string_view phrase, std::string_view start_time,
                                                      std::string_view end_time, ResultType scope) {
  return count_matching(phrase, start_time, end_time, scope, std::nullopt);
}

DbResult<std::int64_t> DatabaseManager::count_matching(std::string_view phrase, std::string_view start_time,
                                                       std::string_view end_time, ResultType scope,
                                                       const std::optional<ClockSpan>& clock) {
  if (db_ && is_blank(phrase)) return 0;
  const std::string_view target = match_target(scope);
  const std::string in_range = fmt::format(
      "SELECT COUNT(*) FROM snapshots JOIN snapshots_fts ON snapshots.id = snapshots_fts.rowid "
      "WHERE {} MATCH ?1 AND timestamp >= ?2 AND timestamp <= ?3{}",
      target, clock_sql(clock, "?4", "?5"));
  // When the range holds every snapshot (as the page's initial dates do), the index alone
  // counts the matches; otherwise each match's timestamp is read. One statement, so both
  // branches see the same state of the database.
  const std::string sql = clock ? in_range
                                : fmt::format(
                                      "SELECT CASE WHEN (SELECT MIN(timestamp) FROM snapshots) >= ?2 AND "
                                      "(SELECT MAX(timestamp) FROM "
                                      "snapshots) <= ?3 "
                                      "AND NOT EXISTS (SELECT 1 FROM snapshots WHERE timestamp IS NULL) "
                                      "THEN (SELECT COUNT(*) FROM snapshots_fts WHERE {0} MATCH ?1) "
                                      "ELSE ({1}) END",
                                      target, in_range);
  std::vector<DbValue> parameters{std::string(phrase), std::string(start_time), std::string(end_time)};
  for (DbValue& v : clock_values(clock)) parameters.push_back(std::move(v));
  auto outcome = execute_query(sql, parameters);
  if (!outcome) return Unexpected(failure("counting the matches failed", outcome.error()));
  return single_count(outcome, "the number of matches");
}

namespace {

// SQL that keeps the captures of one site and its subdomains: the host of `domain` (without
// user information and port, lower-cased) equals the bound host ?6 or ends in "." + it. The
// host holds letters, digits, '-' and '.' only, none of them special to LIKE.
constexpr std::string_view SITE_CONDITION =
    "(lower(CASE WHEN instr(substr(domain, instr(domain, '@') + 1), ':') > 0 "
    "THEN substr(substr(domain, instr(domain, '@') + 1), 1, instr(substr(domain, instr(domain, '@') + 1), "
    "':') - 1) "
    "ELSE substr(domain, instr(domain, '@') + 1) END) = ?6 OR "
    "lower(CASE WHEN instr(substr(domain, instr(domain, '@') + 1), ':') > 0 "
    "THEN substr(substr(domain, instr(domain, '@') + 1), 1, instr(substr(domain, instr(domain, '@') + 1), "
    "':') - 1) "
    "ELSE substr(domain, instr(domain, '@') + 1) END) LIKE '%.' || ?6)";

// Captures newest first without a word to match, optionally of one site: the browse view.
// Parameters ?2 start, ?3 end, ?4 limit, ?5 offset, ?6 host, ?7 and ?8 the times of day.
std::string browse_sql(bool count, bool site, const std::optional<ClockSpan>& clock) {
  return fmt::format("SELECT {} FROM snapshots WHERE timestamp >= ?2 AND timestamp <= ?3{}{}{}",
                     count ? "COUNT(*)" : "id, timestamp, url, domain, filename, title",
                     clock_sql(clock, "?7", "?8"), site ? " AND " + std::string(SITE_CONDITION) : "",
                     count ? "" : " ORDER BY timestamp DESC LIMIT ?4 OFFSET ?5");
}

// A word search kept to one site. Parameters ?1 expression, then as browse_sql.
std::string site_search_sql(bool count, ResultType scope, SortOption sort, std::string_view weights,
                            const std::optional<ClockSpan>& clock) {
  const bool by_rank = !count && sort == SortOption::RELEVANCE;
  return fmt::format(
      "SELECT {} FROM snapshots_fts JOIN snapshots ON snapshots.id = snapshots_fts.rowid "
      "WHERE {} MATCH ?1 AND timestamp >= ?2 AND timestamp <= ?3{} AND {}{}{}",
      count ? std::string_view("COUNT(*)") : SNAPSHOT_COLUMNS, match_target(scope),
      clock_sql(clock, "?7", "?8"), SITE_CONDITION, by_rank ? weights : "",
      count ? ""
            : fmt::format(" ORDER BY {} LIMIT ?4 OFFSET ?5",
                          sort == SortOption::RELEVANCE ? "snapshots_fts.rank" : get_sort_field(sort)));
}

// The parameters of browse_sql and site_search_sql. SQLite refuses a value for a parameter
// number beyond the highest that a statement names: without a site or times of day, the
// browse statements end at ?5 and their count at ?3.
std::vector<DbValue> search_parameters(const SnapshotSearch& search, bool count) {
  std::vector<DbValue> params = {
      search.expression.value_or(""), search.start_time, search.end_time, search.limit, search.offset,
      search.site.value_or("")};
  if (search.clock) {
    params.push_back(search.clock->from);
    params.push_back(search.clock->to);
  } else if (!search.expression && !search.site) {
    params.resize(count ? 3 : 5);
  }
  return params;
}

}  // namespace

std::string_view DatabaseManager::rank_weights() {
  // bm25 weights by column (id, ocr_text, ax_text, title, url): a word of the title or the
  // address says more about what a page is than one word among thousands of its text.
  if (!indexes_titles().value_or(false)) return "";
  return " AND snapshots_fts.rank MATCH 'bm25(1.0, 1.0, 1.0, 6.0, 3.0)'";
}

DbResult<std::map<std::string, std::int64_t>> DatabaseManager::word_counts(
    const std::vector<std::string>& words) {
  std::map<std::string, std::int64_t> counts;
  if (words.empty()) return counts;
  if (auto made = execute_query("CREATE VIRTUAL TABLE IF NOT EXISTS temp.snapshots_vocabulary USING "
                                "fts5vocab(main, 'snapshots_fts', 'row')");
      !made)
    return Unexpected(failure("the archive's vocabulary cannot be read", made.error()));
  // fts5vocab finds each term of an IN list by equality without reading the others; one
  // statement for many words (a typo's neighbours are hundreds) instead of one each.
  constexpr std::size_t BATCH = 256;
  for (std::size_t from = 0; from < words.size(); from += BATCH) {
    const std::size_t to = std::min(words.size(), from + BATCH);
    std::string sql = "SELECT term, doc FROM temp.snapshots_vocabulary WHERE term IN (?";
    for (std::size_t i = from + 1; i < to; ++i) sql += ", ?";
    sql += ")";
    auto outcome = execute_query(sql, std::vector<DbValue>(words.begin() + static_cast<std::ptrdiff_t>(from),
                                                           words.begin() + static_cast<std::ptrdiff_t>(to)));
    if (!outcome) return Unexpected(failure("the archive's vocabulary cannot be read", outcome.error()));
    for (const Row& row : std::get<Rows>(*outcome)) {
      const auto* term = std::get_if<std::string>(&row[0]);
      const auto* n = std::get_if<std::int64_t>(&row[1]);
      if (term && n) counts[*term] = *n;
    }
  }
  return counts;
}

DbResult<Rows> DatabaseManager::find_snapshots(const SnapshotSearch& search) {
  if (search.expression && !search.site)
    return matching_rows(*search.expression, search.start_time, search.end_time, search.target, search.sort,
                         search.limit, search.offset, search.clock);
  const std::string sql =
      search.expression ? site_search_sql(false, search.target, search.sort, rank_weights(), search.clock)
                        : browse_sql(false, search.site.has_value(), search.clock);
  auto outcome = execute_query(sql, search_parameters(search, false));
  if (!outcome) return Unexpected(failure("the search failed", outcome.error()));
  return std::get<Rows>(std::move(*outcome));
}

DbResult<std::int64_t> DatabaseManager::count_snapshots(const SnapshotSearch& search) {
  if (search.expression && !search.site)
    return count_matching(*search.expression, search.start_time, search.end_time, search.target,
                          search.clock);
  const std::string sql = search.expression
                              ? site_search_sql(true, search.target, search.sort, "", search.clock)
                              : browse_sql(true, search.site.has_value(), search.clock);
  auto outcome = execute_query(sql, search_parameters(search, true));
  if (!outcome) return Unexpected(failure("counting the matches failed", outcome.error()));
  return single_count(outcome, "the number of matches");
}

DbResult<std::int64_t> DatabaseManager::next_row_id() {
  return count(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'snapshots'), 0), "
      "COALESCE((SELECT MAX(id) FROM snapshots), 0)) + 1");
}

DbResult<std::optional<std::string>> DatabaseManager::filename_of(std::int64_t id) {
  auto outcome = execute_query("SELECT filename FROM snapshots WHERE id = ?", {DbValue{id}});
  if (!outcome) return Unexpected(outcome.error());
  const Rows& rows = std::get<Rows>(*outcome);
  const auto* name = rows.empty() ? nullptr : std::get_if<std::string>(&rows.front()[0]);
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

namespace {

// For a site or everything: captured before the bound, or at no known time.
constexpr std::string_view CAPTURED_BEFORE = "(utc_second IS NULL OR utc_second < ?)";

std::int64_t int_of(const DbValue& value) {
  const auto* n = std::get_if<std::int64_t>(&value);
  return n ? *n : 0;
}

std::string text_of(const DbValue& value) {
  const auto* s = std::get_if<std::string>(&value);
  return s ? *s : std::string();
}

}  // namespace

DbResult<std::vector<std::string>> DatabaseManager::stored_domains() {
  auto outcome = execute_query("SELECT DISTINCT domain FROM snapshots INDEXED BY domain_index");
  if (!outcome) return Unexpected(outcome.error());
  std::vector<std::string> domains;
  for (const Row& row : std::get<Rows>(*outcome)) domains.push_back(text_of(row[0]));
  return domains;
}

DbResult<std::vector<StoredCapture>> DatabaseManager::stored_captures(std::string_view sql,
                                                                      const std::vector<DbValue>& params) {
  auto outcome = execute_query(sql, params);
  if (!outcome) return Unexpected(outcome.error());
  std::vector<StoredCapture> captures;
  for (const Row& row : std::get<Rows>(*outcome))
    captures.push_back({int_of(row[0]), text_of(row[1]), text_of(row[2])});
  return captures;
}

DbResult<std::vector<StoredCapture>> DatabaseManager::capture_with_id(std::int64_t id) {
  return stored_captures("SELECT id, filename, url FROM snapshots WHERE id = ?", {id});
}

DbResult<std::vector<StoredCapture>> DatabaseManager::captures_of_domain(const std::string& domain,
                                                                         std::int64_t before,
                                                                         std::int64_t after_id,
                                                                         std::int64_t limit) {
  return stored_captures(
      fmt::format(
          "SELECT id, filename, url FROM snapshots WHERE domain = ? AND id > ? AND {} ORDER BY id LIMIT ?",
          CAPTURED_BEFORE),
      {domain, after_id, before, limit});
}

DbResult<std::vector<StoredCapture>> DatabaseManager::captures_before(std::int64_t before,
                                                                      std::int64_t limit) {
  return stored_captures(
      fmt::format("SELECT id, filename, url FROM snapshots WHERE {} LIMIT ?", CAPTURED_BEFORE),
      {before, limit});
}

DbResult<std::vector<StoredCapture>> DatabaseManager::captures_between(std::int64_t from, std::int64_t before,
                                                                       std::int64_t limit) {
  return stored_captures(
      "SELECT id, filename, url FROM snapshots WHERE utc_second >= ? AND utc_second < ? LIMIT ?",
      {from, before, limit});
}

DbResult<std::int64_t> DatabaseManager::count_with_id(std::int64_t id) {
  return count("SELECT COUNT(*) FROM snapshots WHERE id = ?", {id});
}

DbResult<std::int64_t> DatabaseManager::count_of_domain(const std::string& domain, std::int64_t before) {
  return count(fmt::format("SELECT COUNT(*) FROM snapshots WHERE domain = ? AND {}", CAPTURED_BEFORE),
               {domain, before});
}

DbResult<std::int64_t> DatabaseManager::count_before(std::int64_t before) {
  return count(fmt::format("SELECT COUNT(*) FROM snapshots WHERE {}", CAPTURED_BEFORE), {before});
}

DbResult<std::int64_t> DatabaseManager::count_between(std::int64_t from, std::int64_t before) {
  return count("SELECT COUNT(*) FROM snapshots WHERE utc_second >= ? AND utc_second < ?", {from, before});
}

DbResult<std::int64_t> DatabaseManager::count_dated() {
  return count("SELECT COUNT(*) FROM snapshots WHERE utc_second IS NOT NULL");
}

DbResult<std::int64_t> DatabaseManager::count_dated_before(std::int64_t before) {
  return count("SELECT COUNT(*) FROM snapshots WHERE utc_second < ?", {before});
}

DbResult<std::optional<std::int64_t>> DatabaseManager::nth_oldest_utc_second(std::int64_t n) {
  auto outcome = execute_query(
      "SELECT MAX(utc_second) FROM (SELECT utc_second FROM snapshots WHERE utc_second IS NOT NULL "
      "ORDER BY utc_second LIMIT ?)",
      {n});
  if (!outcome) return Unexpected(outcome.error());
  const Rows& rows = std::get<Rows>(*outcome);
  if (rows.empty()) return std::optional<std::int64_t>();
  const auto* second = std::get_if<std::int64_t>(&rows.front()[0]);
  return second ? std::optional<std::int64_t>(*second) : std::nullopt;
}

DbResult<std::pair<std::optional<std::string>, std::optional<std::string>>> DatabaseManager::time_span_before(
    std::int64_t before) {
  auto outcome =
      execute_query("SELECT MIN(timestamp), MAX(timestamp) FROM snapshots WHERE utc_second < ?", {before});
  if (!outcome) return Unexpected(outcome.error());
  const Rows& rows = std::get<Rows>(*outcome);
  auto text = [&](std::size_t column) -> std::optional<std::string> {
    if (rows.empty()) return std::nullopt;
    const auto* t = std::get_if<std::string>(&rows.front()[column]);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  };
  return std::pair{text(0), text(1)};
}

DbResult<std::int64_t> DatabaseManager::delete_snapshots(const std::vector<std::int64_t>& ids) {
  std::string sql = "DELETE FROM snapshots WHERE id IN (";
  std::vector<DbValue> params;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ",?" : "?";
    params.emplace_back(ids[i]);
  }
  sql += ")";
  auto deleted = execute_query(sql, params, true);
  if (!deleted) return Unexpected(deleted.error());
  return std::get<std::int64_t>(*deleted);
}

DbResult<void> DatabaseManager::overwrite_deleted_content() { return run("PRAGMA secure_delete = ON"); }

DbResult<std::int64_t> DatabaseManager::total_changes() { return count("SELECT total_changes()"); }

DbResult<void> DatabaseManager::merge_full_text_index(int pages) {
  return run("INSERT INTO snapshots_fts(snapshots_fts, rank) VALUES('merge', ?)", {std::int64_t{pages}});
}

DbResult<std::int64_t> DatabaseManager::vacuum_mode() { return count("PRAGMA auto_vacuum"); }

DbResult<std::int64_t> DatabaseManager::free_pages() { return count("PRAGMA freelist_count"); }

DbResult<std::int64_t> DatabaseManager::free_bytes() {
  return count("SELECT freelist_count * page_size FROM pragma_freelist_count(), pragma_page_size()");
}

DbResult<std::int64_t> DatabaseManager::file_bytes() {
  return count("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
}

DbResult<void> DatabaseManager::incremental_vacuum(int pages) {
  return run(fmt::format("PRAGMA incremental_vacuum({})", pages));
}

DbResult<void> DatabaseManager::vacuum_into_incremental_mode() {
  if (auto mode = run("PRAGMA auto_vacuum = INCREMENTAL"); !mode) return mode;
  return run("VACUUM");
}

std::map<std::string, DbValue> row_to_dict(const Row& row) {
  std::map<std::string, DbValue> dict;
  if (!row.columns) return dict;
  for (std::size_t i = 0; i < row.columns->size() && i < row.values.size(); ++i)
    dict[(*row.columns)[i]] = row.values[i];
  return dict;
}

std::string_view get_sort_field(SortOption sort) {
  switch (sort) {
    case SortOption::LATEST:
      return "timestamp DESC";
    case SortOption::OLDEST:
      return "timestamp ASC";
    case SortOption::RELEVANCE:
      break;
  }
  return "bm25(snapshots_fts) ASC";
}

}  // namespace lumaret::server

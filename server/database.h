#pragma once
// DatabaseManager: the server's only access to the archive database "lumaret.sqlite".
// One instance per user (the indexer thread, each request); its connection belongs to the
// thread that created it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enums.h"

struct sqlite3;
namespace spdlog {
class logger;
}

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

// Raised by the single-value readers when their statement yields nothing.
struct DatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Snapshot {
  std::optional<std::string> timestamp;  // local time, YYYY-MM-DD HH:MM:SS
  std::string url;
  std::string domain;
  std::string filename;  // day folder + "/" + archive name without ".webp"
  std::optional<std::string> title;
  std::string ocr_text;
  std::string ax_text;
};

class DatabaseManager {
 public:
  // Connects and ensures the schema; never throws. `log` defaults to spdlog's default logger.
  explicit DatabaseManager(std::string database_path, std::shared_ptr<spdlog::logger> log = nullptr);
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  void connect_db();
  bool connected() const { return db_ != nullptr; }

  // nullopt on error or without a connection.
  std::optional<QueryOutcome> execute_query(std::string_view sql, const std::vector<DbValue>& params = {},
                                            bool commit = false);
  void create_table();
  void create_indices();

  // These throw DatabaseError when the statement yields nothing.
  std::int64_t count_snapshots();
  std::optional<std::string> get_latest_timestamp();
  std::optional<std::string> get_oldest_timestamp();
  std::int64_t count_recent_snapshots(int hours = 24);

  // True when the row was stored and committed.
  bool insert_snapshot(const Snapshot& snapshot);

  // One page of matching rows (all eight columns), or nullopt when the search failed.
  std::optional<Rows> query_snapshots(std::string_view phrase, std::string_view start_time,
                                      std::string_view end_time, ResultType scope = ResultType::BOTH,
                                      SortOption sort = SortOption::RELEVANCE, int rows_per_page = 20,
                                      int page = 1);
  // Number of all matches of the same search (for paging), or nullopt on failure.
  std::optional<std::int64_t> count_matches(std::string_view phrase, std::string_view start_time,
                                            std::string_view end_time, ResultType scope = ResultType::BOTH);

  const std::string& database_path() const { return database_path_; }

 private:
  std::string database_path_;
  std::shared_ptr<spdlog::logger> log_;
  sqlite3* db_ = nullptr;
};

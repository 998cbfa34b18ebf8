#include "db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "base/text.h"
#include "db/fts_levels.h"
#include "support/raw_sql.h"
#include "test_support.h"

using namespace lumaret::server;

namespace {

Snapshot snapshot(std::string timestamp, std::string ocr, std::string ax,
                  std::string url = "https://example.com/") {
  return Snapshot{std::move(timestamp),
                  url,
                  parse_domain(url),
                  "20240501/example.com.2024-05-01T10:00:00Z",
                  "Title",
                  std::move(ocr),
                  std::move(ax)};
}

std::vector<std::int64_t> ids(const DbResult<Rows>& rows) {
  std::vector<std::int64_t> out;
  if (rows)
    for (const auto& row : *rows) out.push_back(std::get<std::int64_t>(row["id"]));
  return out;
}

constexpr const char* ALL_START = "1970-01-01 00:00:00";
constexpr const char* ALL_END = "9999-12-31 23:59:59";

class DatabaseTest : public ::testing::Test {
 protected:
  TempFolder dir;
  CapturedLog log;
  std::string path = dir / "lumaret.sqlite";
};

}  // namespace

TEST_F(DatabaseTest, NewFileGetsTheWholeSchemaAndReopeningChangesNothing) {
  { DatabaseManager db(path, log.logger); }
  EXPECT_EQ(log.text(), "info: Connected to database successfully!\n");

  CapturedLog second_log(spdlog::level::info);
  DatabaseManager db(path, second_log.logger);
  EXPECT_EQ(second_log.text(), "info: Connected to database successfully!\n");

  auto schema = RawSql::run(db,
                            "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                            "AND name NOT LIKE 'snapshots_fts_%' ORDER BY type, name");
  ASSERT_TRUE(schema);
  std::vector<std::string> entries;
  for (const auto& row : std::get<Rows>(*schema))
    entries.push_back(*row.text("type") + " " + *row.text("name"));
  EXPECT_EQ(entries,
            (std::vector<std::string>{"index domain_index", "index timestamp_index", "index utc_second_index",
                                      "table snapshots", "table snapshots_fts", "trigger snapshots_ad",
                                      "trigger snapshots_ai", "trigger snapshots_au"}));

  auto mode = RawSql::run(db, "PRAGMA journal_mode");
  auto keys = RawSql::run(db, "PRAGMA foreign_keys");
  EXPECT_EQ(std::get<Rows>(*mode).at(0).text("journal_mode"), "wal");
  EXPECT_EQ(std::get<std::int64_t>(std::get<Rows>(*keys).at(0)[0]), 1);
}

TEST_F(DatabaseTest, EmptyArchive) {
  DatabaseManager db(path, log.logger);
  EXPECT_EQ(db.count_snapshots(), 0);
  EXPECT_EQ(db.get_latest_timestamp(), std::nullopt);
  EXPECT_EQ(db.get_oldest_timestamp(), std::nullopt);
  EXPECT_EQ(db.count_recent_snapshots(), 0);
  auto rows = db.query_snapshots("anything", ALL_START, ALL_END);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(DatabaseTest, ExecuteQueryOutcomes) {
  DatabaseManager db(path, log.logger);
  auto changed = RawSql::run(db, "INSERT INTO snapshots (url, ocr_text, ax_text) VALUES (?, ?, ?)",
                             {std::string("u"), std::string("a"), std::string("b")}, true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<std::int64_t>(*changed), 1);
  // DDL changes no rows, even right after an insert.
  auto ddl = RawSql::run(db, "CREATE TABLE IF NOT EXISTS extra (x)", {}, true);
  EXPECT_EQ(std::get<std::int64_t>(*ddl), 0);

  auto none = RawSql::run(db, "SELECT * FROM snapshots WHERE url = ?", {std::string("other")});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<Rows>(*none).empty());

  auto rows = RawSql::run(db, "SELECT url, title FROM snapshots");
  ASSERT_TRUE(rows);
  ASSERT_EQ(std::get<Rows>(*rows).size(), 1u);
  EXPECT_EQ(std::get<Rows>(*rows)[0].text("url"), "u");
  EXPECT_EQ(std::get<Rows>(*rows)[0].text("title"), std::nullopt);

  const std::string before = log.text();
  EXPECT_FALSE(RawSql::run(db, "SELECT * FROM no_such_table"));
  EXPECT_FALSE(RawSql::run(db, "SELECT 1; DROP TABLE snapshots"));
  EXPECT_EQ(db.count_snapshots(), 1);
  const std::string errors = log.text().substr(before.size());
  EXPECT_NE(errors.find("debug: Error executing query: no such table: no_such_table"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("info:"), std::string::npos) << errors;
}

TEST_F(DatabaseTest, WithoutAConnectionEveryOperationYieldsNothing) {
  DatabaseManager db(dir / "missing-folder/lumaret.sqlite", log.logger);
  EXPECT_FALSE(db.connected());
  EXPECT_EQ(log.text().rfind("info: Error connecting to database: unable to open database file\n", 0), 0u)
      << log.text();
  EXPECT_FALSE(db.insert_snapshot(snapshot("2024-05-01 10:00:00", "a", "b")));
  EXPECT_FALSE(db.query_snapshots("", ALL_START, ALL_END));
  EXPECT_FALSE(db.count_matches("a", ALL_START, ALL_END));
  EXPECT_FALSE(db.count_snapshots().has_value());
  EXPECT_FALSE(db.get_latest_timestamp().has_value());
  EXPECT_FALSE(db.get_oldest_timestamp().has_value());
  EXPECT_FALSE(db.count_recent_snapshots().has_value());
  EXPECT_NE(log.text().find("info: No active database connection.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST_F(DatabaseTest, FileThatIsNoDatabaseIsReportedAndLeftAlone) {
  const std::string garbage(8192, 'x');
  std::ofstream(path, std::ios::binary) << garbage;
  DatabaseManager db(path, log.logger);
  EXPECT_FALSE(db.connected());
  EXPECT_EQ(log.text().rfind("info: Error connecting to database: file is not a database\n", 0), 0u)
      << log.text();
  EXPECT_FALSE(db.insert_snapshot(snapshot("2024-05-01 10:00:00", "a", "b")));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(DatabaseTest, InsertedRowsAreFoundAtOnceInTheChosenScope) {
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-01 10:00:00", "invoice total", "quarterly report")));
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-02 10:00:00", "nothing here", "the invoice archive")));
  ASSERT_TRUE(db.insert_snapshot(Snapshot{std::nullopt, "", "", "f", std::nullopt, "", "1"}));

  EXPECT_EQ(db.count_snapshots(), 3);
  EXPECT_EQ(db.get_latest_timestamp(), "2024-05-02 10:00:00");
  EXPECT_EQ(db.get_oldest_timestamp(), "2024-05-01 10:00:00");

  auto both = db.query_snapshots("invoice", ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST);
  EXPECT_EQ(ids(both), (std::vector<std::int64_t>{1, 2}));
  ASSERT_EQ(both->at(0).values.size(), 8u);  // the specified columns
  EXPECT_EQ(both->at(0).text("title"), "Title");
  EXPECT_EQ(ids(db.query_snapshots("invoice", ALL_START, ALL_END, ResultType::OCR)),
            (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(db.query_snapshots("invoice", ALL_START, ALL_END, ResultType::AX)),
            (std::vector<std::int64_t>{2}));
  // All words must occur, in any order.
  EXPECT_EQ(ids(db.query_snapshots("report quarterly", ALL_START, ALL_END)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(db.query_snapshots("report invoice", ALL_START, ALL_END)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(db.count_matches("invoice", ALL_START, ALL_END), 2);
}

TEST_F(DatabaseTest, IdTokenMatchesOnlyInTheBothScope) {
  DatabaseManager db(path, log.logger);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-01 10:00:00", "alpha", "beta")));
  EXPECT_EQ(ids(db.query_snapshots("12", ALL_START, ALL_END, ResultType::BOTH)),
            (std::vector<std::int64_t>{12}));
  EXPECT_TRUE(ids(db.query_snapshots("12", ALL_START, ALL_END, ResultType::OCR)).empty());
  EXPECT_TRUE(ids(db.query_snapshots("12", ALL_START, ALL_END, ResultType::AX)).empty());
}

TEST_F(DatabaseTest, TimeBoundsAreInclusive) {
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-04-30 23:59:59", "word", "")));
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-01 00:00:00", "word", "")));
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-02 23:59:59", "word", "")));
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-03 00:00:00", "word", "")));
  EXPECT_EQ(ids(db.query_snapshots("word", "2024-05-01 00:00:00", "2024-05-02 23:59:59", ResultType::BOTH,
                                   SortOption::OLDEST)),
            (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(db.count_matches("word", "2024-05-01 00:00:00", "2024-05-02 23:59:59"), 2);
}

TEST_F(DatabaseTest, SortOrders) {
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-02 10:00:00", "apple pie", "recipe")));
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-03 10:00:00", "apple apple apple", "apple")));
  ASSERT_TRUE(db.insert_snapshot(
      snapshot("2024-05-01 10:00:00", "apple and a long text with many other words in it", "x")));
  EXPECT_EQ(ids(db.query_snapshots("apple", ALL_START, ALL_END, ResultType::BOTH, SortOption::LATEST)),
            (std::vector<std::int64_t>{2, 1, 3}));
  EXPECT_EQ(ids(db.query_snapshots("apple", ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST)),
            (std::vector<std::int64_t>{3, 1, 2}));
  auto relevant = db.query_snapshots("apple", ALL_START, ALL_END, ResultType::BOTH, SortOption::RELEVANCE);
  ASSERT_TRUE(relevant);
  EXPECT_EQ(ids(relevant).front(), 2);
  EXPECT_EQ(ids(relevant).back(), 3);
}

TEST_F(DatabaseTest, Paging) {
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.begin());
  for (int i = 0; i < 160; ++i)
    ASSERT_TRUE(
        db.insert_snapshot(snapshot(fmt::format("2024-05-01 10:{:02}:{:02}", i / 60, i % 60), "page", "")));
  ASSERT_TRUE(db.commit());

  auto first =
      ids(db.query_snapshots("page", ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST, 150, 1));
  auto second =
      ids(db.query_snapshots("page", ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST, 150, 2));
  ASSERT_EQ(first.size(), 150u);
  EXPECT_EQ(first.front(), 1);
  ASSERT_EQ(second.size(), 10u);
  EXPECT_EQ(second.front(), 151);
  EXPECT_EQ(ids(db.query_snapshots("page", ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST, 150, 0)),
            first);
  EXPECT_EQ(
      ids(db.query_snapshots("page", ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST, 150, -3)),
      first);
  // A page far beyond the end, without overflowing the offset.
  EXPECT_TRUE(ids(db.query_snapshots("page", ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST, 150,
                                     std::numeric_limits<int>::max()))
                  .empty());
  EXPECT_EQ(db.count_matches("page", ALL_START, ALL_END), 160);
}

TEST_F(DatabaseTest, PhrasesWithoutWordsOrWithBadSyntax) {
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-01 10:00:00", "some words", "more words")));
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto rows = db.query_snapshots(blank, ALL_START, ALL_END);
    ASSERT_TRUE(rows) << '"' << blank << '"';
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(db.count_matches(blank, ALL_START, ALL_END), 0);
  }
  // Lower-case "and", "or", "not" are plain words; an FTS5 syntax error is a failed search.
  EXPECT_TRUE(ids(db.query_snapshots("words and", ALL_START, ALL_END)).empty());
  EXPECT_FALSE(db.query_snapshots("words AND", ALL_START, ALL_END));
  // Text that looks like SQL stays a bound search phrase.
  EXPECT_FALSE(db.query_snapshots("x') OR 1=1 --", ALL_START, ALL_END));
  EXPECT_EQ(db.count_snapshots(), 1);
}

TEST_F(DatabaseTest, CountRecentSnapshotsLooksBackFromNow) {
  DatabaseManager db(path, log.logger);
  auto local = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  };
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(db.insert_snapshot(snapshot(local(now - std::chrono::hours(30)), "old", "")));
  ASSERT_TRUE(db.insert_snapshot(snapshot(local(now - std::chrono::hours(2)), "recent", "")));
  ASSERT_TRUE(db.insert_snapshot(snapshot(local(now + std::chrono::hours(2)), "future", "")));
  ASSERT_TRUE(db.insert_snapshot(Snapshot{std::nullopt, "", "", "f", std::nullopt, "", ""}));
  EXPECT_EQ(db.count_recent_snapshots(), 2);
  EXPECT_EQ(db.count_recent_snapshots(48), 3);
  EXPECT_EQ(db.count_recent_snapshots(1), 1);
}

TEST_F(DatabaseTest, TheSummaryFollowsEveryCommitOfAnyConnection) {
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-01 10:00:00", "first", "")));
  EXPECT_EQ(db.count_snapshots(), 1);
  EXPECT_EQ(db.get_latest_timestamp().value_or(std::nullopt), "2024-05-01 10:00:00");

  // Another connection, as the indexer or a deletion holds, commits rows.
  {
    DatabaseManager other(path, log.logger);
    ASSERT_TRUE(other.insert_snapshot(snapshot("2024-06-01 10:00:00", "second", "")));
    ASSERT_TRUE(other.insert_snapshot(snapshot("2024-04-01 10:00:00", "third", "")));
  }
  EXPECT_EQ(db.count_snapshots(), 3);
  EXPECT_EQ(db.get_latest_timestamp().value_or(std::nullopt), "2024-06-01 10:00:00");
  EXPECT_EQ(db.get_oldest_timestamp().value_or(std::nullopt), "2024-04-01 10:00:00");

  // This connection's own change.
  ASSERT_TRUE(RawSql::run(db, "DELETE FROM snapshots WHERE timestamp = '2024-06-01 10:00:00'", {}, true));
  EXPECT_EQ(db.count_snapshots(), 2);
  EXPECT_EQ(db.get_latest_timestamp().value_or(std::nullopt), "2024-05-01 10:00:00");

  // A file replaced under the connection: the new file's figures.
  for (const char* suffix : {"-wal", "-shm", ""}) std::filesystem::remove(path + suffix);
  {
    DatabaseManager fresh(path, log.logger);
    ASSERT_TRUE(fresh.insert_snapshot(snapshot("2025-01-01 10:00:00", "new", "")));
  }
  db.reopen_if_changed();
  EXPECT_EQ(db.count_snapshots(), 1);
  EXPECT_EQ(db.get_oldest_timestamp().value_or(std::nullopt), "2025-01-01 10:00:00");
}

TEST_F(DatabaseTest, ExternalWritersKeepTheIndexInStep) {
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-01 10:00:00", "before", "text")));
  ASSERT_TRUE(RawSql::run(db, "UPDATE snapshots SET ocr_text = 'after' WHERE id = 1", {}, true));
  EXPECT_TRUE(ids(db.query_snapshots("before", ALL_START, ALL_END)).empty());
  EXPECT_EQ(ids(db.query_snapshots("after", ALL_START, ALL_END)), (std::vector<std::int64_t>{1}));
  ASSERT_TRUE(RawSql::run(db, "DELETE FROM snapshots WHERE id = 1", {}, true));
  EXPECT_TRUE(ids(db.query_snapshots("after", ALL_START, ALL_END)).empty());
  auto check =
      RawSql::run(db, "INSERT INTO snapshots_fts(snapshots_fts) VALUES ('integrity-check')", {}, true);
  EXPECT_TRUE(check);
}

// A file as versions before titles were indexed made it, with `rows` (SQL) run in it.
void make_archive_with_older_index(const std::string& path, const std::string& rows) {
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
  const std::string sql =
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TIMESTAMP, url TEXT, "
      "domain TEXT, filename TEXT, title TEXT, ocr_text TEXT, ax_text TEXT);"
      "CREATE INDEX domain_index ON snapshots (domain);"
      "CREATE INDEX timestamp_index ON snapshots (timestamp);"
      "CREATE VIRTUAL TABLE snapshots_fts USING fts5(id, ocr_text, ax_text, content='snapshots', "
      "content_rowid='id');"
      "CREATE TRIGGER snapshots_ai AFTER INSERT ON snapshots BEGIN INSERT INTO snapshots_fts(rowid, "
      "id, ocr_text, ax_text) VALUES (new.id, new.id, new.ocr_text, new.ax_text); END;"
      "CREATE TRIGGER snapshots_ad AFTER DELETE ON snapshots BEGIN INSERT INTO "
      "snapshots_fts(snapshots_fts, rowid, id, ocr_text, ax_text) VALUES ('delete', old.id, old.id, "
      "old.ocr_text, old.ax_text); END;" +
      rows;
  ASSERT_EQ(sqlite3_exec(old, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(old);
  sqlite3_close(old);
}

TEST_F(DatabaseTest, AnIndexWithoutTitlesIsUpgradedInPlaceKeepingEveryRow) {
  make_archive_with_older_index(
      path,
      "INSERT INTO snapshots (timestamp, url, domain, filename, title, ocr_text, ax_text) VALUES "
      "('2024-05-01 10:00:00', 'https://kettle.example/brew', 'kettle.example', 'f1', 'Pour Over', "
      "'water', 'grind'),"
      "('2024-05-01 10:00:01', 'https://tea.example/', 'tea.example', 'f2', NULL, 'leaves', ''),"
      "('2024-05-01 10:00:02', '', '', 'f3', 'Untouched', 'water', 'water');"
      "DELETE FROM snapshots WHERE id = 2;");
  // Opening the file rebuilds its index.
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.upgrade_full_text_index());
  EXPECT_EQ(db.indexes_titles(), true);
  EXPECT_NE(log.text().find("info: Rebuilding the full-text index of 2 snapshots"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("info: The archive is at layout 3 ("), std::string::npos);
  EXPECT_EQ(db.count_snapshots(), 2);
  for (const auto& [phrase, expected] :
       std::vector<std::pair<std::string, std::vector<std::int64_t>>>{{"water", {1, 3}},
                                                                      {"grind", {1}},
                                                                      {"pour", {1}},
                                                                      {"\"kettle example\"", {1}},
                                                                      {"leaves", {}},
                                                                      {"3", {3}}}) {
    auto found = ids(db.query_snapshots(phrase, ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST));
    EXPECT_EQ(found, expected) << phrase;
  }
  // The scope's own column still means that column alone.
  EXPECT_TRUE(ids(db.query_snapshots("pour", ALL_START, ALL_END, ResultType::OCR)).empty());

  // The new triggers keep titles and addresses in step, and every opening keeps exactly them.
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-02 10:00:00", "x", "y", "https://moka.example/pot")));
  EXPECT_EQ(ids(db.query_snapshots("moka", ALL_START, ALL_END)), (std::vector<std::int64_t>{4}));
  ASSERT_TRUE(RawSql::run(db, "UPDATE snapshots SET title = 'Renamed' WHERE id = 1", {}, true));
  EXPECT_TRUE(ids(db.query_snapshots("pour", ALL_START, ALL_END)).empty());
  ASSERT_TRUE(RawSql::run(db, "DELETE FROM snapshots WHERE id = 4", {}, true));
  EXPECT_TRUE(
      RawSql::run(db, "INSERT INTO snapshots_fts(snapshots_fts) VALUES ('integrity-check')", {}, true));
  auto triggers = RawSql::run(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'");
  EXPECT_EQ(std::get<std::int64_t>(std::get<Rows>(*triggers).at(0)[0]), 3);

  // Upgraded once: the next start finds nothing to do.
  CapturedLog again;
  DatabaseManager reopened(path, again.logger);
  EXPECT_TRUE(reopened.upgrade_full_text_index());
  EXPECT_EQ(again.text(), "info: Connected to database successfully!\n");
}

// A file as the versions that indexed titles and addresses, but had neither word forms, CJK
// words nor the parts of joined words, made it.
void make_archive_with_title_index(const std::string& path, const std::string& rows) {
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
  const std::string columns = "id, ocr_text, ax_text, title, url";
  const std::string values_new = "new.id, new.ocr_text, new.ax_text, new.title, new.url";
  const std::string values_old = "old.id, old.ocr_text, old.ax_text, old.title, old.url";
  const std::string insert =
      "INSERT INTO snapshots_fts(rowid, " + columns + ") VALUES (new.id, " + values_new + ");";
  const std::string remove = "INSERT INTO snapshots_fts(snapshots_fts, rowid, " + columns +
                             ") VALUES ('delete', old.id, " + values_old + ");";
  const std::string sql =
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TIMESTAMP, url TEXT, "
      "domain TEXT, filename TEXT, title TEXT, ocr_text TEXT, ax_text TEXT);"
      "CREATE INDEX domain_index ON snapshots (domain);"
      "CREATE INDEX timestamp_index ON snapshots (timestamp);"
      "CREATE VIRTUAL TABLE snapshots_fts USING fts5(" +
      columns +
      ", content='snapshots', content_rowid='id');"
      "CREATE TRIGGER snapshots_ai AFTER INSERT ON snapshots BEGIN " +
      insert +
      " END;"
      "CREATE TRIGGER snapshots_ad AFTER DELETE ON snapshots BEGIN " +
      remove +
      " END;"
      "CREATE TRIGGER snapshots_au AFTER UPDATE ON snapshots BEGIN " +
      remove + insert + " END;" + rows;
  ASSERT_EQ(sqlite3_exec(old, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(old);
  sqlite3_close(old);
}

TEST_F(DatabaseTest, AnIndexWithoutWordFormsIsRebuiltKeepingEveryRow) {
  make_archive_with_title_index(
      path,
      "INSERT INTO snapshots (timestamp, url, domain, filename, title, ocr_text, ax_text) VALUES "
      "('2024-05-01 10:00:00', 'https://db.example/undo', 'db.example', 'f1', 'Undoing Rollbacks', "
      "'two rollbacks combined', 'formsurlfield'),"
      "('2024-05-01 10:00:01', 'https://onsen.example/', 'onsen.example', 'f2', '温泉', "
      "'川沿いの露天風呂 は 静か', NULL),"
      "('2024-05-01 10:00:02', NULL, NULL, 'f3', NULL, 'a rollback', 'combine them');");
  // Each row's values joined by '|', through a connection of its own.
  auto dump = [&](const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* raw = nullptr;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_open(path.c_str(), &raw);
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      out.push_back(sqlite3_errmsg(raw));
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "-");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
  };
  const std::string every_value =
      "SELECT id, timestamp, url, domain, filename, title, ocr_text, ax_text FROM snapshots ORDER BY id";
  const auto before = dump(every_value);
  ASSERT_EQ(before.size(), 3u);

  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.upgrade_full_text_index());
  EXPECT_NE(log.text().find("info: Rebuilding the full-text index of 3 snapshots"), std::string::npos)
      << log.text();
  EXPECT_EQ(db.indexes_word_forms(), true);
  // Every row and every value kept; the parts column added, empty for the old rows.
  EXPECT_EQ(dump(every_value), before);
  EXPECT_EQ(dump("SELECT COUNT(*) FROM snapshots WHERE word_parts IS NULL"), (std::vector<std::string>{"3"}));
  struct Case {
    std::string expression;
    std::vector<std::int64_t> found;
  } cases[] = {
      {"rollback", {3}},  // exact words stay exact
      {"rollbacks", {1}},
      {"\"~rollback\"", {1, 3}},  // every form of the word
      {"\"~rollbacks\"", {1, 3}},
      {"\"~combined\"", {1, 3}},
      {"{title} : \"~rollback\"", {1}},  // titles have forms too
      {"露天風呂", {2}},                 // a word inside a sentence
      {"露天", {2}},
      {"風呂", {2}},
      {"\"呂\"*", {2}},  // one letter, wherever it stands
      {"\"川\"*", {2}},
      {"沿いの露", {2}},
      {"温泉", {2}},
      {"露天温泉", {}},  // the pairs in order, not any of them
      {"formsurlfield", {1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(db.query_snapshots(c.expression, ALL_START, ALL_END, ResultType::BOTH, SortOption::OLDEST)),
              c.found)
        << c.expression;
  // New rows carry their parts, which the triggers keep in step.
  ASSERT_TRUE(db.insert_snapshot(snapshot("2024-05-03 10:00:00", "formsurlfield", ""), "forms urlfield"));
  EXPECT_EQ(ids(db.query_snapshots("urlfield", ALL_START, ALL_END)), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(ids(db.query_snapshots("{word_parts} : \"forms urlfield\"", ALL_START, ALL_END)),
            (std::vector<std::int64_t>{4}));
  (void)RawSql::run(db, "DELETE FROM snapshots WHERE id = 4", {}, true);
  EXPECT_TRUE(ids(db.query_snapshots("urlfield", ALL_START, ALL_END)).empty());
  EXPECT_TRUE(
      RawSql::run(db, "INSERT INTO snapshots_fts(snapshots_fts) VALUES ('integrity-check')", {}, true));
  // Another program's connection opened after ours knows the tokenizer too.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(raw, "INSERT INTO snapshots (timestamp, ocr_text) VALUES ('2024-05-04 10:00:00', 'x')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// The upgraded index's large segments wait on the level that their size would have reached
// by merging: the writes that follow merge among themselves and never rewrite them.
TEST_F(DatabaseTest, AnUpgradedIndexIsNotMergedWholeByTheNextWrites) {
  // 600 pages of 300 words drawn from 5,000: an index of a few hundred leaf pages.
  make_archive_with_older_index(
      path,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600), "
      "w(i, j, t) AS (SELECT i, 1, 'w' || (abs(random()) % 5000) FROM n UNION ALL "
      "SELECT i, j + 1, t || ' w' || (abs(random()) % 5000) FROM w WHERE j < 300) "
      "INSERT INTO snapshots (timestamp, url, domain, filename, title, ocr_text, ax_text) "
      "SELECT '2024-05-01 10:00:00', 'https://page' || i || '.example/', 'page' || i || '.example', 'f' || "
      "i, "
      "'Page ' || i, t, '' FROM w WHERE j = 300;");
  DatabaseManager db(path, log.logger);
  ASSERT_TRUE(db.upgrade_full_text_index()) << log.text();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  auto largest = [&] {
    const auto levels = read_fts_levels(raw, "snapshots_fts");
    std::pair<std::size_t, long long> at{0, 0};  // level, pages
    if (!levels) return at;
    for (std::size_t l = 0; l < levels->segment_pages.size(); ++l)
      for (long long pages : levels->segment_pages[l])
        if (pages > at.second) at = {l, pages};
    return at;
  };
  const auto lifted = largest();
  // 4^k pages sit on level k; 100 or more pages mean level 3 at least.
  ASSERT_GE(lifted.second, 100);
  EXPECT_GE(lifted.first, 3u);
  EXPECT_NE(log.text().find("segments were moved up"), std::string::npos) << log.text();

  // More writes than it takes the library to merge a crowded lowest level at once.
  for (int i = 0; i < 40; ++i) {
    auto inserted =
        db.insert_snapshot(snapshot("2024-05-02 10:00:00", "kettle w1 w2", "", "https://new.example/"));
    ASSERT_TRUE(inserted) << inserted.error().message;
  }
  EXPECT_EQ(largest(), lifted) << "the upgraded segment was merged again";
  EXPECT_TRUE(
      RawSql::run(db, "INSERT INTO snapshots_fts(snapshots_fts) VALUES ('integrity-check')", {}, true));
  EXPECT_EQ(db.count_matches("kettle", ALL_START, ALL_END), 40);
  EXPECT_EQ(ids(db.query_snapshots("\"page 7\"", ALL_START, ALL_END)), (std::vector<std::int64_t>{7}));
  sqlite3_close(raw);
}

// A backup restored over the file while a connection holds it, and the process ending before
// it looked again: the replaced file's write-ahead log still lies beside the backup under its
// name. Left there, the next opening reads the replaced file's rows through it.
TEST_F(DatabaseTest, AReplacedFilesLogIsRemovedAsTheProcessEnds) {
  for (const bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "removed" : "left");
    TempFolder folder;
    const std::string file = folder / "lumaret.sqlite";
    auto db = std::make_unique<DatabaseManager>(file, log.logger);
    ASSERT_TRUE(db->insert_snapshot(snapshot("2024-05-01 10:00:00", "kept", "")));
    ASSERT_TRUE(db->checkpoint(true));
    std::filesystem::copy_file(file, folder / "backup.sqlite");
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(db->insert_snapshot(snapshot("2024-05-01 11:00:00", "later", "")));
    std::filesystem::rename(folder / "backup.sqlite", file);
    if (forget) DatabaseManager::forget_replaced_side_files(file, *log.logger);
    db.reset();  // its connection closes without copying its log into a file that has moved
    DatabaseManager reopened(file, log.logger);
    EXPECT_EQ(reopened.count_snapshots(), forget ? 1 : 3);
  }
  EXPECT_NE(log.text().find("was replaced while the server ran; the old file's write-ahead log was removed"),
            std::string::npos)
      << log.text();
}

TEST_F(DatabaseTest, ConcurrentWriterNeitherBlocksReadersNorFailsOtherWriters) {
  DatabaseManager reader(path, log.logger);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          writer,
          "INSERT INTO snapshots (timestamp, ocr_text, ax_text) VALUES ('2024-05-01 10:00:00', 'held', '')",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  // A search reads the last committed state while the indexer writes.
  EXPECT_EQ(reader.count_snapshots(), 0);
  // A second writer waits for the lock instead of failing at once.
  DatabaseManager second_writer(path, log.logger);
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(second_writer.insert_snapshot(snapshot("2024-05-01 10:00:01", "second", "")));
  commit.join();
  sqlite3_close(writer);
  EXPECT_EQ(reader.count_snapshots(), 2);
}

// A statement run under a budget stops once it has run too long or its result is no longer
// wanted, with SQLite's own code; one without a budget (the indexer's, a deletion's) never does.
TEST_F(DatabaseTest, StatementsStopAtTheirBudget) {
  DatabaseManager db(path, log.logger);
  // Counts to a billion: minutes of work, unless stopped.
  constexpr const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT COUNT(*) "
      "FROM c";
  {
    StatementBudget budget(std::chrono::milliseconds(50));
    auto stopped = RawSql::run(db, endless);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, SQLITE_INTERRUPT);
    EXPECT_TRUE(budget.timed_out());
    // Each statement has the whole budget: the next short one runs.
    auto outcome = RawSql::run(db, "SELECT 1");
    ASSERT_TRUE(outcome);
  }
  {
    bool gone = false;
    StatementBudget budget(std::chrono::hours(1), [&] { return gone = true; });
    EXPECT_FALSE(RawSql::run(db, endless));
    EXPECT_TRUE(gone);
    EXPECT_TRUE(budget.was_abandoned());
    EXPECT_FALSE(budget.timed_out());
  }
  // Outside any budget, and on another thread while one is alive here, work runs to its end.
  StatementBudget here(std::chrono::milliseconds(1), [] { return true; });
  DbResult<QueryOutcome> elsewhere = lumaret::Unexpected(DbError{0, "not run"});
  std::thread([&] {
    DatabaseManager other(path, log.logger);
    elsewhere = RawSql::run(
        other,
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT COUNT(*) "
        "FROM c");
  }).join();
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(std::get<std::int64_t>(std::get<Rows>(*elsewhere)[0][0]), 3000000);
}

#include "db/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "test_support.h"

using namespace lumaret::server;

namespace {

// Central European time with its changes of daylight saving time, without the zone files.
constexpr const char* BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";

// A plain connection beside the one under test, to look at the file as it is.
struct RawFile {
  sqlite3* db = nullptr;
  explicit RawFile(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~RawFile() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }
  // Each row's columns joined with '|', NULL as "-".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      return {"error: " + std::string(sqlite3_errmsg(db))};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "-";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }
};

// A file exactly as the server wrote it before its layout was numbered (user_version 0), with
// `extra` (SQL) run in it.
void make_unnumbered_archive(const std::string& path, const std::string& extra) {
  RawFile old(path);
  old.exec(
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TIMESTAMP, url TEXT, "
      "domain TEXT, filename TEXT, title TEXT, ocr_text TEXT, ax_text TEXT);"
      "CREATE INDEX domain_index ON snapshots (domain);"
      "CREATE INDEX timestamp_index ON snapshots (timestamp);"
      "CREATE VIRTUAL TABLE snapshots_fts USING fts5(id, ocr_text, ax_text, title, url, "
      "content='snapshots', content_rowid='id');"
      "CREATE TRIGGER snapshots_ai AFTER INSERT ON snapshots BEGIN INSERT INTO snapshots_fts(rowid, id, "
      "ocr_text, ax_text, title, url) VALUES (new.id, new.id, new.ocr_text, new.ax_text, new.title, "
      "new.url); END;"
      "CREATE TRIGGER snapshots_ad AFTER DELETE ON snapshots BEGIN INSERT INTO snapshots_fts(snapshots_fts, "
      "rowid, id, ocr_text, ax_text, title, url) VALUES ('delete', old.id, old.id, old.ocr_text, "
      "old.ax_text, old.title, old.url); END;"
      "CREATE TRIGGER snapshots_au AFTER UPDATE ON snapshots BEGIN INSERT INTO snapshots_fts(snapshots_fts, "
      "rowid, id, ocr_text, ax_text, title, url) VALUES ('delete', old.id, old.id, old.ocr_text, "
      "old.ax_text, old.title, old.url); INSERT INTO snapshots_fts(rowid, id, ocr_text, ax_text, title, "
      "url) VALUES (new.id, new.id, new.ocr_text, new.ax_text, new.title, new.url); END;"
      "INSERT INTO snapshots (timestamp, url, domain, filename, title, ocr_text, ax_text) VALUES "
      "('2024-03-31 01:30:00', 'https://kettle.example/', 'kettle.example', 'f1', 'Kettle', 'water', ''),"
      "('2024-07-01 12:00:00', 'https://tea.example/', 'tea.example', 'f2', 'Tea', 'leaves', 'green'),"
      "(NULL, 'https://untimed.example/', 'untimed.example', 'f3', NULL, 'water', ''),"
      "('not a time', 'https://odd.example/', 'odd.example', 'f4', NULL, 'odd', '');" +
      extra);
}

class SchemaTest : public ::testing::Test {
 protected:
  TempFolder dir;
  CapturedLog log;
  std::string path = dir / "lumaret.sqlite";
  ScopedTimeZone zone{BERLIN};
};

}  // namespace

TEST_F(SchemaTest, AnUnnumberedArchiveIsUpgradedOnceKeepingEveryRow) {
  make_unnumbered_archive(path, "");
  // The full-text index's own step gives the triggers the index's columns of now.
  const std::string au_after = fts_trigger_statements(FTS_COLUMNS)[2];
  {
    DatabaseManager db(path, log.logger);
    ASSERT_TRUE(db.connected());
    EXPECT_EQ(db.count_snapshots(), 4);
    EXPECT_EQ(db.count_matches("water", "1970-01-01 00:00:00", "9999-12-31 23:59:59"),
              1);  // the other has no time
  }
  for (const char* line :
       {"info: Upgrading the archive to layout 1: the captures, their indices",
        "info: The archive is at layout 1 (", "info: Upgrading the archive to layout 2: the UTC second",
        "info: The archive is at layout 2 ("})
    EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();

  RawFile file(path);
  EXPECT_EQ(file.one("PRAGMA user_version"), std::to_string(schema_version()));
  // Before and after the change to summer time, and the rows whose local time tells nothing.
  EXPECT_EQ(file.rows("SELECT id, utc_second FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"1|1711845000", "2|1719828000", "3|-", "4|-"}));
  EXPECT_EQ(file.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'utc_second_index'"), "1");
  // The update trigger set aside during the fill is back, and keeps the index in step.
  EXPECT_EQ(file.one("SELECT sql FROM sqlite_master WHERE name = 'snapshots_au'"), au_after);
  file.exec("UPDATE snapshots SET title = 'Samovar' WHERE id = 2");
  EXPECT_EQ(file.rows("SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH 'samovar'"),
            (std::vector<std::string>{"2"}));
  EXPECT_EQ(file.one("INSERT INTO snapshots_fts(snapshots_fts) VALUES ('integrity-check')"), "");
  EXPECT_EQ(file.one("SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH 'water'"), "2");

  // Upgraded once: the next opening finds nothing to do, and new rows carry their own second.
  CapturedLog again;
  DatabaseManager reopened(path, again.logger);
  EXPECT_EQ(again.text(), "info: Connected to database successfully!\n");
  Snapshot fall_back{"2024-10-27 02:30:00", "https://x.example/", "x.example", "f5", "X", "late", ""};
  fall_back.utc_second = 1729992600;  // the second 02:30 of that night (01:30 UTC)
  ASSERT_TRUE(reopened.insert_snapshot(fall_back));
  ASSERT_TRUE(reopened.insert_snapshot(Snapshot{"2024-12-01 08:00:00", "", "", "f6", std::nullopt, "", ""}));
  EXPECT_EQ(file.rows("SELECT id, utc_second FROM snapshots WHERE id > 4 ORDER BY id"),
            (std::vector<std::string>{"5|1729992600", "6|1733036400"}));
}

TEST_F(SchemaTest, ANewFileGetsEveryStepSilently) {
  { DatabaseManager db(path, log.logger); }
  EXPECT_EQ(log.text(), "info: Connected to database successfully!\n");
  RawFile file(path);
  EXPECT_EQ(file.one("PRAGMA user_version"), std::to_string(schema_version()));
  EXPECT_EQ(file.one("SELECT COUNT(*) FROM pragma_table_info('snapshots') WHERE name = 'utc_second'"), "1");
}

// A step that fails is undone whole: the file stays at the step before, as readable as it was,
// and the next opening runs the step again.
TEST_F(SchemaTest, AFailedStepLeavesTheFileAtTheLastWholeStep) {
  // A table under the name the step gives its index makes the step's last statement fail.
  make_unnumbered_archive(path, "CREATE TABLE utc_second_index (x);");
  {
    DatabaseManager db(path, log.logger);
    EXPECT_TRUE(db.connected());
    EXPECT_EQ(db.count_snapshots(), 4);
  }
  EXPECT_NE(log.text().find("error: the archive could not be upgraded to layout 2 (the UTC second of each "
                            "capture): there is already a table named utc_second_index"),
            std::string::npos)
      << log.text();
  {
    RawFile file(path);
    EXPECT_EQ(file.one("PRAGMA user_version"), "1");
    EXPECT_EQ(file.one("SELECT COUNT(*) FROM pragma_table_info('snapshots') WHERE name = 'utc_second'"), "0");
    EXPECT_EQ(file.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'snapshots_au'"), "1");
    file.exec("DROP TABLE utc_second_index");
  }
  CapturedLog again;
  { DatabaseManager db(path, again.logger); }
  EXPECT_NE(again.text().find("info: The archive is at layout 2 ("), std::string::npos) << again.text();
  EXPECT_EQ(again.text().find("layout 1"), std::string::npos) << again.text();
  EXPECT_EQ(RawFile(path).one("PRAGMA user_version"), std::to_string(schema_version()));
}

// A file from a later version may hold a layout this one would misread or damage: it is not
// opened at all, and says why.
TEST_F(SchemaTest, AFileOfALaterLayoutIsRefusedUntouched) {
  make_unnumbered_archive(path, "");
  const std::string later = std::to_string(schema_version() + 1);
  RawFile(path).exec("PRAGMA user_version = " + later);
  DatabaseManager db(path, log.logger);
  EXPECT_FALSE(db.connected());
  const std::string reason = db.opened() ? std::string() : db.opened().error().message;
  EXPECT_NE(
      reason.find("the archive's layout is version " + later +
                  ", and this version of Lumaret knows layouts up to " + std::to_string(schema_version())),
      std::string::npos)
      << reason;
  EXPECT_NE(
      log.text().find("error: Error connecting to database " + path + ": the archive's layout is version"),
      std::string::npos)
      << log.text();
  EXPECT_FALSE(db.insert_snapshot(Snapshot{"2024-12-01 08:00:00", "", "", "f", std::nullopt, "", ""}));
  RawFile file(path);
  EXPECT_EQ(file.one("PRAGMA user_version"), later);
  EXPECT_EQ(file.one("SELECT COUNT(*) FROM snapshots"), "4");
  EXPECT_EQ(file.one("SELECT COUNT(*) FROM pragma_table_info('snapshots') WHERE name = 'utc_second'"), "0");
}

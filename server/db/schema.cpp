#include "db/schema.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "db/database.h"

namespace lumaret::server {

namespace {

Expected<void> exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
  std::string why = error ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  return Unexpected(std::move(why));
}

// The first column of the first row: nullopt for no row or NULL, an error when the statement
// fails.
Expected<std::optional<std::string>> first_text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return Unexpected(std::move(why));
  }
  std::optional<std::string> out;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  std::string why = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (!why.empty()) return Unexpected(std::move(why));
  return out;
}

Expected<bool> has_row(sqlite3* db, const std::string& sql) {
  auto found = first_text(db, sql);
  if (!found) return Unexpected(found.error());
  return found->has_value();
}

// 1: the captures, their indices and the full-text index with the triggers that keep it in
// step. Files from before the steps were numbered already have all of it (each statement
// leaves what exists alone), some with a full-text index of the two texts only.
Expected<void> base_layout(sqlite3* db, spdlog::logger&) {
  const std::string statements[] = {
      "CREATE TABLE IF NOT EXISTS snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TIMESTAMP, "
      "url TEXT, domain TEXT, filename TEXT, title TEXT, ocr_text TEXT, ax_text TEXT)",
      "CREATE INDEX IF NOT EXISTS domain_index ON snapshots (domain)",
      "CREATE INDEX IF NOT EXISTS timestamp_index ON snapshots (timestamp)",
      fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS snapshots_fts USING fts5({}, content='snapshots', "
                  "content_rowid='id')",
                  FTS_COLUMNS_WITH_TITLES)};
  for (const std::string& sql : statements)
    if (auto done = exec(db, sql); !done) return done;
  auto triggers = has_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'snapshots_ai'");
  if (!triggers) return Unexpected(triggers.error());
  if (*triggers) return {};
  auto titles = first_text(
      db, "SELECT COUNT(*) FROM pragma_table_info('snapshots_fts') WHERE name IN ('title', 'url')");
  if (!titles) return Unexpected(titles.error());
  for (const std::string& sql : fts_trigger_statements(
           *titles == std::optional<std::string>("2") ? FTS_COLUMNS_WITH_TITLES : FTS_COLUMNS_TEXTS_ONLY))
    if (auto done = exec(db, sql); !done) return done;
  return {};
}

// 2: each capture's UTC second beside its local time, so that "the last hour", "today" and
// retention count absolute time across a change of daylight saving time or of time zone.
// Existing rows get the second their local time stands for in today's zone rules (the best
// a local time can tell; an hour repeated by a change back is read as one of its two).
Expected<void> utc_seconds(sqlite3* db, spdlog::logger&) {
  auto column = has_row(db, "SELECT 1 FROM pragma_table_info('snapshots') WHERE name = 'utc_second'");
  if (!column) return Unexpected(column.error());
  if (!*column)
    if (auto added = exec(db, "ALTER TABLE snapshots ADD COLUMN utc_second INTEGER"); !added) return added;
  // The update trigger would take every row out of the full-text index and put it back,
  // although no indexed column changes: it is set aside while the rows are filled.
  auto trigger =
      first_text(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'snapshots_au'");
  if (!trigger) return Unexpected(trigger.error());
  if (*trigger)
    if (auto dropped = exec(db, "DROP TRIGGER snapshots_au"); !dropped) return dropped;
  if (auto filled = exec(db, fmt::format("UPDATE snapshots SET utc_second = {} WHERE utc_second IS NULL AND "
                                         "timestamp IS NOT NULL",
                                         utc_second_of("timestamp")));
      !filled)
    return filled;
  if (*trigger)
    if (auto restored = exec(db, **trigger); !restored) return restored;
  return exec(db, "CREATE INDEX IF NOT EXISTS utc_second_index ON snapshots (utc_second)");
}

std::atomic<bool> rebuilt_index{false};

// 3: the full-text index with the search's own tokenizer (word stems beside the exact words,
// CJK runs as pairs of letters) and the parts of words that punctuation joined, in a column
// of their own. The index is built again from the rows, in slices of ids, with its progress
// in the log. Only captures made from now on have their parts: the stored texts lost them.
Expected<void> search_index(sqlite3* db, spdlog::logger& log) {
  auto column = has_row(db, "SELECT 1 FROM pragma_table_info('snapshots') WHERE name = 'word_parts'");
  if (!column) return Unexpected(column.error());
  if (!*column)
    if (auto added = exec(db, "ALTER TABLE snapshots ADD COLUMN word_parts TEXT"); !added) return added;
  const std::string rebuild[] = {
      "DROP TRIGGER IF EXISTS snapshots_ai", "DROP TRIGGER IF EXISTS snapshots_ad",
      "DROP TRIGGER IF EXISTS snapshots_au", "DROP TABLE IF EXISTS snapshots_fts",
      fmt::format("CREATE VIRTUAL TABLE snapshots_fts USING fts5({}, {})", FTS_COLUMNS, FTS_OPTIONS),
      // A large in-memory term table writes the new index in few, large segments.
      "INSERT INTO snapshots_fts(snapshots_fts, rank) VALUES ('hashsize', 67108864)"};
  for (const std::string& sql : rebuild)
    if (auto done = exec(db, sql); !done) return done;

  sqlite3_stmt* bounds = nullptr;
  std::int64_t total = 0, first_id = 0, last_id = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*), MIN(id), MAX(id) FROM snapshots", -1, &bounds, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(bounds) == SQLITE_ROW) {
    total = sqlite3_column_int64(bounds, 0);
    first_id = sqlite3_column_int64(bounds, 1);
    last_id = sqlite3_column_int64(bounds, 2);
  }
  sqlite3_finalize(bounds);
  if (total > 0) log.info("Rebuilding the full-text index of {} snapshots", total);
  const auto started = std::chrono::steady_clock::now();
  auto last_report = started;
  sqlite3_stmt* fill = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO snapshots_fts(rowid, id, ocr_text, ax_text, title, url, word_parts) "
                         "SELECT id, id, ocr_text, ax_text, title, url, word_parts FROM snapshots "
                         "WHERE id >= ?1 AND id < ?2",
                         -1, &fill, nullptr) != SQLITE_OK)
    return Unexpected(std::string(sqlite3_errmsg(db)));
  constexpr std::int64_t SLICE = 5000;
  std::int64_t done = 0;
  for (std::int64_t from = first_id; total > 0 && from <= last_id; from += SLICE) {
    sqlite3_reset(fill);
    sqlite3_bind_int64(fill, 1, from);
    sqlite3_bind_int64(fill, 2, from + SLICE);
    if (sqlite3_step(fill) != SQLITE_DONE) {
      std::string why = sqlite3_errmsg(db);
      sqlite3_finalize(fill);
      return Unexpected(std::move(why));
    }
    done += sqlite3_changes64(db);
    if (const auto now = std::chrono::steady_clock::now(); now - last_report >= std::chrono::seconds(5)) {
      log.info("Full-text index: {} of {} snapshots ({:.0f} s)", done, total,
               std::chrono::duration<double>(now - started).count());
      last_report = now;
    }
  }
  sqlite3_finalize(fill);
  // Back to the default for the indexer's small inserts.
  if (auto done_size =
          exec(db, "INSERT INTO snapshots_fts(snapshots_fts, rank) VALUES ('hashsize', 1048576)");
      !done_size)
    return done_size;
  for (const std::string& sql : fts_trigger_statements(FTS_COLUMNS))
    if (auto made = exec(db, sql); !made) return made;
  if (total > 0) rebuilt_index = true;
  return {};
}

}  // namespace

bool take_rebuilt_index() { return rebuilt_index.exchange(false); }

std::string utc_second_of(std::string_view expression) {
  return fmt::format("CAST(strftime('%s', {}, 'utc') AS INTEGER)", expression);
}

std::vector<std::string> fts_trigger_statements(std::string_view columns) {
  std::string values_new, values_old;
  for (std::size_t at = 0; at < columns.size();) {
    std::size_t comma = columns.find(", ", at);
    const std::string_view name = columns.substr(at, comma == std::string_view::npos ? comma : comma - at);
    values_new += fmt::format(", new.{}", name);
    values_old += fmt::format(", old.{}", name);
    at = comma == std::string_view::npos ? columns.size() : comma + 2;
  }
  const std::string insert =
      fmt::format("INSERT INTO snapshots_fts(rowid, {}) VALUES (new.id{}); ", columns, values_new);
  const std::string remove =
      fmt::format("INSERT INTO snapshots_fts(snapshots_fts, rowid, {}) VALUES ('delete', old.id{}); ",
                  columns, values_old);
  return {"CREATE TRIGGER snapshots_ai AFTER INSERT ON snapshots BEGIN " + insert + "END",
          "CREATE TRIGGER snapshots_ad AFTER DELETE ON snapshots BEGIN " + remove + "END",
          "CREATE TRIGGER snapshots_au AFTER UPDATE ON snapshots BEGIN " + remove + insert + "END"};
}

const std::vector<SchemaStep>& schema_steps() {
  static const std::vector<SchemaStep> steps = {
      {1, "the captures, their indices and the full-text index", base_layout},
      {2, "the UTC second of each capture", utc_seconds},
      {3, "the full-text index with word forms, CJK words and the parts of joined words", search_index},
  };
  return steps;
}

int schema_version() { return schema_steps().back().version; }

Expected<int> read_schema_version(sqlite3* db) {
  auto version = first_text(db, "PRAGMA user_version");
  if (!version) return Unexpected("the archive's layout version cannot be read: " + version.error());
  return version->has_value() ? std::stoi(**version) : 0;
}

Expected<int> upgrade_schema(sqlite3* db, spdlog::logger& log) {
  auto newer = [](int version) {
    return Unexpected(fmt::format(
        "the archive's layout is version {}, and this version of Lumaret knows layouts up to {}: the file "
        "was written by a later version, and is left as it is (open it with that version)",
        version, schema_version()));
  };
  auto version = read_schema_version(db);
  if (!version) return version;
  if (*version > schema_version()) return newer(*version);
  if (*version == schema_version()) return version;

  // A request's time limit does not apply: a step cut short would only start again.
  StatementBudget unbounded(std::chrono::hours(24 * 365));
  auto had_archive = has_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'snapshots'");
  if (!had_archive) return Unexpected("the archive's layout cannot be read: " + had_archive.error());
  for (const SchemaStep& step : schema_steps()) {
    if (step.version <= *version) continue;
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun)
      return Unexpected(fmt::format("the archive could not be upgraded to layout {} ({}): {}", step.version,
                                    step.what, begun.error()));
    auto fail = [&](const std::string& why) -> Expected<int> {
      (void)exec(db, "ROLLBACK");  // the step's own failure is the one reported
      return Unexpected(fmt::format("the archive could not be upgraded to layout {} ({}): {}", step.version,
                                    step.what, why));
    };
    // Another connection may have run it meanwhile.
    version = read_schema_version(db);
    if (!version) return fail(version.error());
    if (*version > schema_version()) {
      (void)exec(db, "ROLLBACK");  // nothing was written
      return newer(*version);
    }
    if (*version >= step.version) {
      (void)exec(db, "ROLLBACK");  // nothing was written
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    if (*had_archive) log.info("Upgrading the archive to layout {}: {}", step.version, step.what);
    if (auto ran = step.run(db, log); !ran) return fail(ran.error());
    if (auto numbered = exec(db, fmt::format("PRAGMA user_version = {}", step.version)); !numbered)
      return fail(numbered.error());
    if (auto committed = exec(db, "COMMIT"); !committed) return fail(committed.error());
    if (*had_archive)
      log.info("The archive is at layout {} ({:.1f} s)", step.version,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    *version = step.version;
  }
  return version;
}

}  // namespace lumaret::server

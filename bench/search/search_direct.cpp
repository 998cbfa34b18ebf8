// The database's own share of each benchmarked page: the statements that one request to "/"
// runs, executed straight through the SQLite C API on one open connection (as a server
// thread keeps its connection), timed as a median over repetitions. Also compares, for a
// very common word, the plain search statements with the equivalent ones the server runs.
//
//   search_direct --appdata DIR [--reps N] [--start YYYY-MM-DD --end YYYY-MM-DD]
// Prints one line per page: "<name> <median ms> <p90 ms> <rows>".
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(sqlite3* db, const std::string& what) {
  std::cerr << what << ": " << (db ? sqlite3_errmsg(db) : "") << "\n";
  std::exit(1);
}

// One statement, all rows stepped and every column read as the wrapper does; returns the
// first column of every row as text.
std::vector<std::string> run(sqlite3* db, const std::string& sql,
                             const std::vector<std::string>& text_params = {},
                             const std::vector<long long>& int_params = {}) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(db, sql);
  int i = 1;
  for (const auto& p : text_params) sqlite3_bind_text(stmt, i++, p.c_str(), -1, SQLITE_TRANSIENT);
  for (long long p : int_params) sqlite3_bind_int64(stmt, i++, p);
  std::vector<std::string> first;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      if (c == 0) first.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  if (rc != SQLITE_DONE) die(db, sql);
  sqlite3_finalize(stmt);
  return first;
}

// Opening as every DatabaseManager does: the connection, its pragmas and the schema check.
sqlite3* open_like_a_request(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    die(db, "open");
  sqlite3_busy_timeout(db, 5000);
  run(db, "PRAGMA journal_mode = WAL");
  run(db, "PRAGMA foreign_keys = ON");
  run(db, "PRAGMA cache_size = -65536");  // as the server sets on the connections it keeps
  run(db,
      "CREATE TABLE IF NOT EXISTS snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TIMESTAMP, url "
      "TEXT, "
      "domain TEXT, filename TEXT, title TEXT, ocr_text TEXT, ax_text TEXT)");
  run(db, "CREATE INDEX IF NOT EXISTS domain_index ON snapshots (domain)");
  run(db, "CREATE INDEX IF NOT EXISTS timestamp_index ON snapshots (timestamp)");
  run(db,
      "CREATE VIRTUAL TABLE IF NOT EXISTS snapshots_fts USING fts5(id, ocr_text, ax_text, "
      "content='snapshots', "
      "content_rowid='id')");
  run(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name = 'snapshots_ai'");
  return db;
}

std::string recent_bound() {
  std::time_t since = std::time(nullptr) - 24 * 3600;
  std::tm tm{};
  localtime_r(&since, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

void archive_state(sqlite3* db, bool with_oldest) {
  run(db, "SELECT COUNT(*) FROM snapshots");
  run(db, "SELECT MAX(timestamp) FROM snapshots");
  run(db, "SELECT COUNT(*) FROM snapshots WHERE timestamp >= ?", {recent_bound()});
  if (with_oldest) run(db, "SELECT MIN(timestamp) FROM snapshots");
}

// The statements of the search, as DatabaseManager runs them (BOTH scope: both boxes ticked).
const char* SEARCH_FROM =
    " FROM snapshots JOIN snapshots_fts ON snapshots.id = snapshots_fts.rowid "
    "WHERE snapshots_fts MATCH ? AND timestamp >= ? AND timestamp <= ?";

const char* COUNT_MATCHES =
    "SELECT CASE WHEN (SELECT MIN(timestamp) FROM snapshots) >= ?2 AND (SELECT MAX(timestamp) FROM "
    "snapshots) <= ?3 "
    "AND NOT EXISTS (SELECT 1 FROM snapshots WHERE timestamp IS NULL) "
    "THEN (SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH ?1) "
    "ELSE (SELECT COUNT(*) FROM snapshots JOIN snapshots_fts ON snapshots.id = snapshots_fts.rowid "
    "WHERE snapshots_fts MATCH ?1 AND timestamp >= ?2 AND timestamp <= ?3) END";

const char* RANKED =
    "SELECT snapshots.* FROM snapshots_fts JOIN snapshots ON snapshots.id = snapshots_fts.rowid "
    "WHERE snapshots_fts MATCH ? AND timestamp >= ? AND timestamp <= ? ORDER BY snapshots_fts.rank LIMIT ? "
    "OFFSET ?";

const char* MATCH_SPREAD =
    "SELECT (SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH ?), (SELECT MAX(id) FROM "
    "snapshots)";

std::string walk(const std::string& order) {
  return "SELECT * FROM snapshots INDEXED BY timestamp_index WHERE timestamp >= ? AND timestamp <= ? AND id "
         "IN "
         "(SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ?) ORDER BY " +
         order + " LIMIT ? OFFSET ?";
}

std::string order_by(const std::string& sort) {
  if (sort == "latest") return "timestamp DESC";
  if (sort == "oldest") return "timestamp ASC";
  return "bm25(snapshots_fts) ASC";
}

// One page of results with the statements that query_snapshots chooses; the ids in order.
std::vector<std::string> page_rows(sqlite3* db, const std::string& phrase, const std::string& sort,
                                   const std::string& start_time, const std::string& end_time) {
  if (sort == "relevance") return run(db, RANKED, {phrase, start_time, end_time}, {150, 0});
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, MATCH_SPREAD, -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(stmt);
  long long matches = sqlite3_column_int64(stmt, 0), max_id = sqlite3_column_int64(stmt, 1);
  sqlite3_finalize(stmt);
  if (150 * max_id < 50 * matches * matches)
    return run(db, walk(order_by(sort)), {start_time, end_time, phrase}, {150, 0});
  return run(
      db,
      std::string("SELECT snapshots.*") + SEARCH_FROM + " ORDER BY " + order_by(sort) + " LIMIT ? OFFSET ?",
      {phrase, start_time, end_time}, {150, 0});
}

struct Timing {
  double median_ms = 0, p90_ms = 0;
};

Timing time_it(int reps, const std::function<void()>& body) {
  body();  // warm the operating system's page cache
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

}  // namespace

int main(int argc, char** argv) {
  std::string appdata, start = "1970-01-01", end = "2999-12-31";
  int reps = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--appdata")
      appdata = argv[i + 1];
    else if (arg == "--reps")
      reps = std::stoi(argv[i + 1]);
    else if (arg == "--start")
      start = argv[i + 1];
    else if (arg == "--end")
      end = argv[i + 1];
  }
  if (appdata.empty()) {
    std::cerr << "usage: search_direct --appdata DIR [--reps N] [--start D --end D]\n";
    return 2;
  }
  const std::string path = appdata + "/lumaret.sqlite";
  std::map<std::string, std::string> words;
  {
    std::ifstream in(appdata + "/bench-words.txt");
    std::string line;
    while (std::getline(in, line)) {
      auto space = line.find(' ');
      if (space != std::string::npos) words[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  const std::string start_time = start + " 00:00:00", end_time = end + " 23:59:59";

  // Like a server thread, each page keeps one connection across its repetitions.
  sqlite3* db = open_like_a_request(path);
  Timing get = time_it(reps, [&] { archive_state(db, true); });
  std::printf("get %.3f %.3f 0\n", get.median_ms, get.p90_ms);

  for (const char* kind : {"common", "two", "rare", "none"}) {
    for (const char* sort : {"relevance", "latest", "oldest"}) {
      std::string phrase = words[kind];
      std::size_t rows = 0;
      Timing t = time_it(reps, [&] {
        run(db, COUNT_MATCHES, {phrase, start_time, end_time});
        rows = page_rows(db, phrase, sort, start_time, end_time).size();
        archive_state(db, false);
      });
      std::printf("%s-%s %.3f %.3f %zu\n", kind, sort, t.median_ms, t.p90_ms, rows);
      std::fflush(stdout);
    }
  }

  // A very common word: the plain statements against the ones the server runs, alone, with
  // a check that they return the same rows in the same order.
  const std::string phrase = words["common"];
  auto compare = [&](const char* name, const std::string& plain, const std::string& fast,
                     const std::vector<std::string>& plain_params,
                     const std::vector<std::string>& fast_params) {
    std::vector<std::string> a, b;
    Timing tp = time_it(reps, [&] { a = run(db, plain, plain_params, {150, 0}); });
    Timing tf = time_it(reps, [&] { b = run(db, fast, fast_params, {150, 0}); });
    std::printf("statement-%s plain %.3f ms, used %.3f ms, %zu rows, same rows in the same order: %s\n", name,
                tp.median_ms, tf.median_ms, a.size(), a == b ? "yes" : "NO");
  };
  compare(
      "relevance",
      std::string("SELECT snapshots.*") + SEARCH_FROM + " ORDER BY bm25(snapshots_fts) ASC LIMIT ? OFFSET ?",
      RANKED, {phrase, start_time, end_time}, {phrase, start_time, end_time});
  compare("latest",
          std::string("SELECT snapshots.*") + SEARCH_FROM + " ORDER BY timestamp DESC LIMIT ? OFFSET ?",
          walk("timestamp DESC"), {phrase, start_time, end_time}, {start_time, end_time, phrase});
  std::vector<std::string> a, b;
  Timing cp = time_it(reps, [&] {
    a = run(db, std::string("SELECT COUNT(*)") + SEARCH_FROM, {phrase, start_time, end_time});
  });
  Timing cf = time_it(reps, [&] { b = run(db, COUNT_MATCHES, {phrase, start_time, end_time}); });
  std::printf("statement-count plain %.3f ms, used %.3f ms, %s matches, same: %s\n", cp.median_ms,
              cf.median_ms, a.empty() ? "?" : a[0].c_str(), a == b ? "yes" : "NO");
  sqlite3_close(db);
  return 0;
}

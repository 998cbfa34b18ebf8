// The full-text index's upgrade at start-up (an archive whose index predates titles and
// addresses) and the indexer's first writes after it: the upgrade's time, then each of the
// first writes' time as the indexer makes them (one row, committed), the slowest and when.
//
//   bench_database_fts_upgrade --archive DIR [--writes 100] [--work DIR]
// DIR holds lumaret.sqlite with the older index; it is copied (into --work, default a new
// folder beside it) and left as it was.
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "db/database.h"

using namespace lumaret::server;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A consistent copy, whatever the source's WAL holds.
bool copy_database(const std::string& from, const std::string& to) {
  sqlite3 *source = nullptr, *target = nullptr;
  bool ok = sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open(to.c_str(), &target) == SQLITE_OK;
  if (ok) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    ok = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    ok = sqlite3_backup_finish(backup) == SQLITE_OK && ok;
  }
  if (ok) ok = sqlite3_exec(target, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(source);
  sqlite3_close(target);
  return ok;
}

// The newest `limit` rows' texts, to write again as the indexer would bring new pages.
std::vector<Snapshot> newest_rows(const std::string& path, int limit) {
  std::vector<Snapshot> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT url, domain, filename, title, ocr_text, ax_text FROM snapshots "
                         "ORDER BY id DESC LIMIT ?",
                         -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_int(statement, 1, limit);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto text = [&](int i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        return sqlite3_column_type(statement, i) == SQLITE_TEXT && t ? std::string(t) : std::string();
      };
      rows.push_back(
          {"2099-01-01 00:00:00", text(0), text(1), text(2) + ".again", text(3), text(4), text(5)});
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::string archive, work;
  int writes = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--archive") archive = argv[i + 1];
    if (arg == "--writes") writes = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--work") work = argv[i + 1];
  }
  if (archive.empty()) {
    std::cerr << "usage: bench_database_fts_upgrade --archive DIR [--writes 100] [--work DIR]\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  if (work.empty()) work = archive + ".upgrade-bench";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string path = work + "/lumaret.sqlite";
  if (!copy_database(archive + "/lumaret.sqlite", path)) {
    std::cerr << "cannot copy " << archive << "/lumaret.sqlite\n";
    return 1;
  }

  double upgrade_ms = 0;
  std::vector<Snapshot> rows;
  {
    DatabaseManager db(path, nullptr, DatabaseManager::Open::EXISTING);
    if (db.indexes_titles().value_or(false)) {
      std::cerr << "the archive's index is already upgraded\n";
      return 1;
    }
    const auto start = Clock::now();
    if (auto upgraded = db.upgrade_full_text_index(); !upgraded) {
      std::cerr << "the upgrade failed: " << upgraded.error().message << "\n";
      return 1;
    }
    upgrade_ms = ms_since(start);
  }
  // Pages to write again: the archive's own texts, as the indexer would bring new ones.
  rows = newest_rows(path, writes);
  // The indexer's connection, opened after the upgrade as at a server's start.
  DatabaseManager db(path);
  std::vector<double> ms;
  for (const Snapshot& row : rows) {
    const auto start = Clock::now();
    if (auto inserted = db.insert_snapshot(row); !inserted) {
      std::cerr << "a write failed: " << inserted.error().message << "\n";
      return 1;
    }
    ms.push_back(ms_since(start));
  }
  const auto slowest = std::max_element(ms.begin(), ms.end());
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double loads[3] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) != 3) loads[0] = -1;
    std::fclose(f);
  }
  std::printf(
      "upgrade %.1f s; %zu writes after it: first %.1f ms, median %.1f ms, slowest %.1f ms (write %td), "
      "all %.1f s; load average %.2f %.2f %.2f\n",
      upgrade_ms / 1000, ms.size(), ms.front(), sorted[sorted.size() / 2], *slowest, slowest - ms.begin() + 1,
      std::accumulate(ms.begin(), ms.end(), 0.0) / 1000, loads[0], loads[1], loads[2]);
  fs::remove_all(work);
  return 0;
}

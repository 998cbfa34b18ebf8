// Deletions in an archive made by bench/search's generator while two threads keep searching
// as the page's requests do and a third writes a capture every 200 ms as the indexer does:
// one site's captures, one day, and a retention trim of the oldest week. For each, the
// deletion's time, the searches' latency, the longest wait of the writer, the largest the
// write-ahead log grew and the database file's size before and after.
//
//   bench_privacy_delete --appdata DIR [--share 0.01] [--deletions site,day,retention] [--label TEXT]
// The site is the domain whose number of captures is closest to `share` of the archive.
// `--deletions` runs only those (in that order); `--label` starts each row, so that runs of
// two builds can be set side by side. The archive is changed: copy it first when it is to be
// reused. Its WebP files are made once (bench-archives-made marks them).
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "db/database.h"
#include "index/archive_lock.h"
#include "privacy/privacy_delete.h"
#include "privacy/privacy_storage.h"
#include "server.h"
#include "timestamps.h"

using namespace lumaret::server;
using lumaret::local_timestamp;

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Observed {
  std::mutex mutex;
  std::vector<double> search_ms;
  double writer_max_ms = 0;
  int writes = 0, failed_writes = 0;
  std::int64_t wal_peak = 0;
};

void search_loop(const Settings& settings, const std::vector<std::string>& words, std::atomic<bool>& stop,
                 Observed& out) {
  DatabaseManager db(settings.database_path);
  (void)db.keep_in_memory(65536);  // as the server's request connections
  for (std::size_t i = 0; !stop.load(); ++i) {
    const std::string& word = words[i % words.size()];
    const auto start = Clock::now();
    // Only their time counts here; the deletion tests check what searches find meanwhile.
    (void)db.count_matches(word, "1970-01-01 00:00:00", "9999-12-31 23:59:59");
    (void)db.query_snapshots(word, "1970-01-01 00:00:00", "9999-12-31 23:59:59", ResultType::BOTH,
                             SortOption::RELEVANCE, 150, 1);
    const double ms = ms_since(start);
    const std::int64_t wal = file_size(settings.database_path + "-wal");
    std::lock_guard<std::mutex> lock(out.mutex);
    out.search_ms.push_back(ms);
    out.wal_peak = std::max(out.wal_peak, wal);
  }
}

// What the indexer does for each page record: takes the archive's write lock and stores a
// row. Its wait is what a deletion costs the capture pipeline.
void writer_loop(const Settings& settings, std::atomic<bool>& stop, Observed& out) {
  DatabaseManager db(settings.database_path);
  for (int i = 0; !stop.load(); ++i) {
    const auto start = Clock::now();
    bool ok;
    {
      std::lock_guard<std::mutex> writing(archive_write_mutex());
      ok = db.insert_snapshot({local_timestamp(std::chrono::system_clock::now()),
                               "https://writer.example/" + std::to_string(i), "writer.example",
                               "20990101/writer.example." + std::to_string(i), "written meanwhile",
                               "text written while a deletion runs", ""})
               .has_value();
    }
    const double ms = ms_since(start);
    const std::int64_t wal = file_size(settings.database_path + "-wal");
    {
      std::lock_guard<std::mutex> lock(out.mutex);
      out.writer_max_ms = std::max(out.writer_max_ms, ms);
      ++out.writes;
      if (!ok) ++out.failed_writes;
      out.wal_peak = std::max(out.wal_peak, wal);
    }
    for (int slice = 0; slice < 20 && !stop.load(); ++slice)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Percentiles {
  std::size_t n = 0;
  double p50 = 0, p95 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  Percentiles p;
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  p.n = ms.size();
  p.p50 = at(0.5);
  p.p95 = at(0.95);
  p.max = ms.back();
  return p;
}

// A deletion that fails ends the benchmark with its reason, rather than reading as none deleted.
template <typename T>
T succeeded(lumaret::Expected<T> outcome, const std::string& what) {
  if (!outcome) throw std::runtime_error(what + " failed: " + outcome.error());
  return *outcome;
}

// Runs `work` while the searches and the writer run, and reports them.
template <typename Work>
void observe(const std::string& label, const Settings& settings, const std::vector<std::string>& words,
             Work work) {
  Observed observed;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { search_loop(settings, words, stop, observed); });
  threads.emplace_back([&] { writer_loop(settings, stop, observed); });
  const std::int64_t before = file_size(settings.database_path);
  const auto start = Clock::now();
  std::int64_t deleted = 0;
  std::exception_ptr failed;
  try {
    deleted = work();
  } catch (...) {
    failed = std::current_exception();
  }
  const double seconds = ms_since(start) / 1000;
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) std::rethrow_exception(failed);
  const Percentiles s = percentiles(observed.search_ms);
  std::printf(
      "%-30s %7lld %8.1f s   %6.1f / %6.1f / %7.1f ms (%zu)   %8.1f ms (%d/%d)   %7.1f   %8.1f -> %8.1f\n",
      label.c_str(), static_cast<long long>(deleted), seconds, s.p50, s.p95, s.max, s.n,
      observed.writer_max_ms, observed.writes - observed.failed_writes, observed.writes,
      mib(observed.wal_peak), mib(before), mib(file_size(settings.database_path)));
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  std::string appdata, deletions = "site,day,retention", label;
  double share = 0.01;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--appdata") appdata = argv[i + 1];
    if (arg == "--share") share = std::atof(argv[i + 1]);
    if (arg == "--deletions") deletions = argv[i + 1];
    if (arg == "--label") label = std::string(argv[i + 1]) + " ";
  }
  auto wanted = [&](const std::string& kind) {
    return ("," + deletions + ",").find("," + kind + ",") != std::string::npos;
  };
  if (appdata.empty()) {
    std::cerr << "usage: bench_privacy_delete --appdata DIR [--share 0.01]\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  const Settings settings = make_settings(appdata);
  std::vector<std::string> words;
  {
    std::ifstream in(appdata + "/bench-words.txt");
    for (std::string kind, word; in >> kind >> word;)
      if (kind == "common" || kind == "rare") words.push_back(word);
  }
  if (words.empty()) words = {"the"};

  std::string site, oldest, middle_day;
  std::int64_t total = 0;
  {
    DatabaseManager db(settings.database_path);
    total = db.count_snapshots().value_or(0);
    // Every capture, as the browse view lists them.
    SnapshotSearch all;
    all.start_time = "0000-00-00 00:00:00";
    all.end_time = "9999-12-31 23:59:59";
    all.limit = -1;
    auto listed = db.find_snapshots(all);
    if (!listed || listed->empty()) throw std::runtime_error("the archive cannot be read");
    const Rows& rows = *listed;
    std::map<std::string, std::int64_t> per_domain;
    std::int64_t min_id = std::get<std::int64_t>(rows[0]["id"]), max_id = min_id;
    for (const Row& row : rows) {
      ++per_domain[std::get<std::string>(row["domain"])];
      min_id = std::min(min_id, std::get<std::int64_t>(row["id"]));
      max_id = std::max(max_id, std::get<std::int64_t>(row["id"]));
    }
    double best = 1e18;
    for (const auto& [domain, n] : per_domain) {
      const double distance = std::abs(static_cast<double>(n) - share * static_cast<double>(total));
      if (distance < best) best = distance, site = domain;
    }
    oldest = *db.get_oldest_timestamp().value_or(std::nullopt);
    // The capture at the middle id.
    std::int64_t middle_id = max_id;
    for (const Row& row : rows)
      if (const auto id = std::get<std::int64_t>(row["id"]); id >= (min_id + max_id) / 2 && id <= middle_id) {
        middle_id = id;
        middle_day = std::get<std::string>(row["timestamp"]);
      }
    middle_day = middle_day.substr(0, 10);
    // Each capture gets an archive file, as the indexer would have left.
    const auto made = std::filesystem::path(appdata) / "bench-archives-made";
    if (!std::filesystem::exists(made)) {
      for (const Row& row : rows) {
        const std::string filename = std::get<std::string>(row["filename"]);
        std::filesystem::create_directories(std::filesystem::path(appdata) /
                                            filename.substr(0, filename.find('/')));
        std::ofstream(std::filesystem::path(appdata) / (filename + ".webp")) << "RIFF";
      }
      std::ofstream(made) << "";
    }
  }
  std::printf("archive of %lld snapshots, database %.0f MiB\n", static_cast<long long>(total),
              mib(file_size(settings.database_path)));
  std::printf("%-30s %7s %10s   %-34s %-22s %7s   %s\n", "", "deleted", "time",
              "searches p50 / p95 / max (n)", "writer max wait (ok)", "WAL MiB",
              "database MiB before -> after");
  std::fflush(stdout);

  observe(label + "searches alone (10 s)", settings, words, [] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return std::int64_t{0};
  });
  if (wanted("site"))
    observe(label + "one site", settings, words, [&] {
      DeletionRequest r;
      r.kind = DeletionRequest::Kind::site;
      r.site = site.substr(site.find('@') + 1);
      return succeeded(delete_captures(settings, r), "deleting one site").captures;
    });
  if (wanted("day"))
    observe(label + "one day", settings, words, [&] {
      DeletionRequest r;
      r.kind = DeletionRequest::Kind::time_range;
      r.from = local_timestamp_to_utc(middle_day + " 00:00:00");
      r.before =
          local_timestamp_to_utc(middle_day + " 23:59:59").value_or(0) + 1;  // every second of that day
      return succeeded(delete_captures(settings, r), "deleting one day").captures;
    });
  if (wanted("retention"))
    observe(label + "retention: oldest week", settings, words, [&] {
      // Retention that keeps everything but the archive's first week.
      std::tm tm{};
      strptime(oldest.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
      tm.tm_isdst = -1;
      const auto first = std::chrono::system_clock::from_time_t(std::mktime(&tm));
      const double age_days =
          std::chrono::duration<double>(std::chrono::system_clock::now() - first).count() / 86400;
      lumaret::PrivacySettings privacy;
      privacy.retention_days = age_days - 7;
      return succeeded(apply_retention(settings, privacy), "the retention trim");
    });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "bench_privacy_delete: " << e.what() << "\n";
    return 1;
  }
}

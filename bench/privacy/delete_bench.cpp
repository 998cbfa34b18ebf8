// Deletes every capture of one site from an archive made by bench/search's generator, while
// two threads keep searching as the page's requests do, and reports the deletion's time and
// the searches' latency before and during it.
//
//   bench_privacy_delete --appdata DIR [--share 0.01]
// The site is the domain whose number of captures is closest to `share` of the archive.
// The archive is changed: copy it first when it is to be reused.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "privacy_delete.h"
#include "server.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Latencies {
  std::mutex mutex;
  std::vector<double> ms;
};

void search_loop(const Settings& settings, const std::vector<std::string>& words, std::atomic<bool>& stop,
                 Latencies& out) {
  DatabaseManager db(settings.database_path);
  db.execute_query("PRAGMA cache_size = -65536");
  for (std::size_t i = 0; !stop.load(); ++i) {
    const std::string& word = words[i % words.size()];
    const auto start = Clock::now();
    db.count_matches(word, "1970-01-01 00:00:00", "9999-12-31 23:59:59");
    db.query_snapshots(word, "1970-01-01 00:00:00", "9999-12-31 23:59:59", ResultType::BOTH, SortOption::RELEVANCE,
                       150, 1);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::lock_guard<std::mutex> lock(out.mutex);
    out.ms.push_back(ms);
  }
}

void report(const char* label, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-28s searches %6zu  p50 %8.1f ms  p95 %8.1f ms  max %8.1f ms\n", label, ms.size(), at(0.5), at(0.95),
              ms.back());
}

// Searches for `seconds` (or while `work` runs) and returns their latencies.
template <typename Work>
std::vector<double> with_searches(const Settings& settings, const std::vector<std::string>& words, Work work) {
  Latencies lat;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { search_loop(settings, words, stop, lat); });
  work();
  stop = true;
  for (auto& t : threads) t.join();
  return lat.ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string appdata;
  double share = 0.01;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--appdata") appdata = argv[i + 1];
    if (arg == "--share") share = std::atof(argv[i + 1]);
  }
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

  std::string site;
  std::int64_t total = 0, site_count = 0;
  {
    DatabaseManager db(settings.database_path);
    total = db.count_snapshots();
    auto rows = std::get<Rows>(*db.execute_query("SELECT domain, COUNT(*) FROM snapshots GROUP BY domain"));
    double best = 1e18;
    for (const Row& row : rows) {
      const auto n = std::get<std::int64_t>(row[1]);
      const double distance = std::abs(static_cast<double>(n) - share * static_cast<double>(total));
      if (distance < best) best = distance, site = std::get<std::string>(row[0]), site_count = n;
    }
    // Each of the site's captures gets an archive file, as the indexer would have left.
    auto files = std::get<Rows>(*db.execute_query("SELECT filename FROM snapshots WHERE domain = ?", {site}));
    for (const Row& row : files) {
      const std::string filename = std::get<std::string>(row[0]);
      std::filesystem::create_directories(std::filesystem::path(appdata) / filename.substr(0, filename.find('/')));
      std::ofstream(std::filesystem::path(appdata) / (filename + ".webp")) << "RIFF";
    }
  }
  std::printf("archive of %lld snapshots; deleting the %lld captures of one site (%.1f %%)\n",
              static_cast<long long>(total), static_cast<long long>(site_count),
              100.0 * static_cast<double>(site_count) / static_cast<double>(total));

  const auto idle = with_searches(settings, words, [] { std::this_thread::sleep_for(std::chrono::seconds(10)); });
  report("searches alone (10 s)", idle);

  double seconds = 0;
  DeletionCounts counts;
  const auto during = with_searches(settings, words, [&] {
    const auto start = Clock::now();
    DeletionRequest r;
    r.kind = DeletionRequest::Kind::site;
    r.site = site.substr(site.find('@') + 1);
    counts = delete_captures(settings, r);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  report("searches during the deletion", during);
  std::printf("deleted %lld captures and %lld archives in %.1f s (rows, files, index merge, WAL truncated)\n",
              static_cast<long long>(counts.captures), static_cast<long long>(counts.archives), seconds);
  return 0;
}

// The server's threads as they run together: the indexer thread stores page records while
// other threads search the same archive through the search page's handler, each on its own
// connection. Built under ThreadSanitizer too (label "threads"), which watches the shared
// state in between: the default logger, the per-thread connections, the settings.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "fixtures.h"
#include "index/indexer.h"
#include "privacy/privacy_delete.h"
#include "search/search.h"
#include "support/raw_sql.h"
#include "support/temp_folder.h"
#include "support/wait.h"

using namespace lumaret::server;

namespace {

namespace fs = std::filesystem;

constexpr const char* DAY = "20240501";
constexpr int kRecords = 40;

long long matches(const kainjow::mustache::data& vars) {
  const auto* n = vars.get("n_matches");
  return n && n->is_string() ? std::stoll(n->string_value()) : -1;
}

TEST(SearchesWhileIndexing, EverySearchSeesAWholeArchiveThatOnlyGrows) {
  lumaret::testing::TempFolder dir;
  const fs::path appdata = dir.path() / "AppData";
  fs::create_directories(appdata / DAY);
  Settings settings;
  settings.appdata = appdata.string();
  settings.database_path = (appdata / "lumaret.sqlite").string();
  settings.tessdata_prefix = fixtures::tessdata_dir();
  settings.file_sleep = std::chrono::milliseconds(0);
  settings.loop_sleep = std::chrono::milliseconds(0);
  // The page records only (no screenshots): the rows come quickly, so searches meet many commits.
  for (int i = 0; i < kRecords; ++i) {
    const std::string stem = "page" + std::to_string(i);
    fixtures::write_file(appdata / DAY / (stem + ".txt"),
                         fixtures::page_record("https://p" + std::to_string(i) + ".example/",
                                               std::string(DAY) + "/" + stem, "2024-05-01T10:00:00Z",
                                               "Page " + std::to_string(i), "common words of page " + stem));
  }
  // The schema exists before the searches start, as the server makes it at its start.
  { DatabaseManager create(settings.database_path); }

  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  auto log = std::make_shared<spdlog::logger>("threads-test", sink);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(log);

  std::atomic<bool> stop{false};
  std::atomic<bool> indexed{false};
  std::thread indexer_thread([&] { indexer(settings, &stop); });

  auto searcher = [&](std::vector<long long>* seen) {
    httplib::Request req;
    req.method = "GET";
    req.target = "/search?query=common&range=any&sort=latest&screenshot-ocr=on&page-source=on";
    req.path = "/search";
    req.set_header("Host", "127.0.0.1:" + std::to_string(settings.port));
    // One more search after the last row is in: that one must see them all.
    for (bool last = false; !last;) {
      last = indexed.load();
      seen->push_back(matches(address_page(settings, req).vars));
    }
  };
  std::vector<long long> seen_a, seen_b;
  std::thread search_a(searcher, &seen_a);
  std::thread search_b(searcher, &seen_b);

  const bool all_in = lumaret::testing::eventually(
      [&] {
        DatabaseManager db(settings.database_path, nullptr, DatabaseManager::Open::EXISTING);
        return db.connected() && db.count_snapshots() == kRecords;
      },
      std::chrono::minutes(5));
  indexed = true;
  search_a.join();
  search_b.join();
  stop = true;
  indexer_thread.join();
  spdlog::set_default_logger(previous);

  ASSERT_TRUE(all_in) << "the indexer did not store every record";
  for (const auto* seen : {&seen_a, &seen_b}) {
    ASSERT_FALSE(seen->empty());
    // Each search sees whole commits: a count between none and all, never smaller than before.
    for (std::size_t i = 0; i < seen->size(); ++i) {
      ASSERT_GE((*seen)[i], 0) << "search " << i << " failed";
      ASSERT_LE((*seen)[i], kRecords);
      if (i) {
        ASSERT_GE((*seen)[i], (*seen)[i - 1]) << "search " << i << " saw fewer rows than the one before";
      }
    }
    EXPECT_EQ(seen->back(), kRecords);
  }
  EXPECT_EQ(log_text.str().find("error"), std::string::npos) << log_text.str();
}

// A site deleted while the indexer works through its page records loses every capture made
// before the deletion was asked for, whether stored already, waiting, or being stored while it
// runs; a visit after the request stays, as do other sites.
TEST(DeletionWhileIndexing, ASiteGoesWholeWhateverTheIndexerHasReached) {
  constexpr int kSite = 120, kOther = 20;
  for (int run = 0; run < 3; ++run) {
    lumaret::testing::TempFolder dir;
    const fs::path appdata = dir.path() / "AppData";
    fs::create_directories(appdata / DAY);
    Settings settings;
    settings.appdata = appdata.string();
    settings.database_path = (appdata / "lumaret.sqlite").string();
    settings.tessdata_prefix = fixtures::tessdata_dir();
    settings.file_sleep = std::chrono::milliseconds(0);
    settings.loop_sleep = std::chrono::milliseconds(0);
    auto record = [&](const std::string& stem, const std::string& url, const std::string& iso) {
      fixtures::write_file(appdata / DAY / (stem + ".txt"),
                           fixtures::page_record(url, std::string(DAY) + "/" + stem, iso, "Page " + stem,
                                                 "words of page " + stem));
    };
    for (int i = 0; i < kSite + kOther; ++i) {
      const bool site = i % 7 != 0;  // every seventh of another site
      record("page" + std::to_string(i),
             site ? "https://www.example.org/" + std::to_string(i)
                  : "https://other.example/" + std::to_string(i),
             "2024-05-01T10:00:00Z");
    }
    { DatabaseManager create(settings.database_path); }
    auto previous = spdlog::default_logger();
    std::ostringstream log_text;
    auto log = std::make_shared<spdlog::logger>("deletion-test",
                                                std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
    spdlog::set_default_logger(log);

    std::atomic<bool> stop{false};
    std::thread indexer_thread([&] { indexer(settings, &stop); });
    auto rows = [&](const std::string& where) {
      DatabaseManager db(settings.database_path, nullptr, DatabaseManager::Open::EXISTING);
      auto outcome = RawSql::run(db, "SELECT COUNT(*) FROM snapshots WHERE " + where);
      const auto* found = outcome ? std::get_if<Rows>(&*outcome) : nullptr;
      return found ? std::get<std::int64_t>((*found)[0][0]) : std::int64_t{-1};
    };
    // Some of the site is stored, the rest waits or is on its way.
    ASSERT_TRUE(
        lumaret::testing::eventually([&] { return rows("1") >= 5 * (run + 1); }, std::chrono::minutes(2)));
    DeletionRequest r;
    r.kind = DeletionRequest::Kind::site;
    r.site = "example.org";
    r.before = 1893456000;  // 2030-01-01 00:00:00 UTC
    const auto deleted = delete_captures(settings, r, log, 1);
    ASSERT_TRUE(deleted) << deleted.error();
    // A visit after the request, then everything left to index.
    record("later", "https://example.org/later", "2031-01-01T10:00:00Z");
    const bool drained = lumaret::testing::eventually(
        [&] {
          return rows("url LIKE 'https://other.example/%'") == kOther && rows("title = 'Page later'") == 1;
        },
        std::chrono::minutes(2));
    stop = true;
    indexer_thread.join();
    spdlog::set_default_logger(previous);
    ASSERT_TRUE(drained);
    EXPECT_EQ(rows("domain LIKE '%example.org' AND title != 'Page later'"), 0) << "run " << run;
    EXPECT_EQ(deleted->captures + deleted->records, kSite) << "run " << run;
  }
}

}  // namespace

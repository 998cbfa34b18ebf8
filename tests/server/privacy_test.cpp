// Deleting captures, retention and file modes, on a real SQLite file and
// real files in a temporary AppData folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/server_log.h"
#include "base/text.h"
#include "db/database.h"
#include "index/archive_lock.h"
#include "index/ocr_band_cache.h"
#include "privacy/privacy_delete.h"
#include "privacy/privacy_storage.h"
#include "privacy_settings.h"
#include "search/search.h"
#include "server.h"
#include "support/raw_sql.h"
#include "test_support.h"
#include "timestamps.h"

using namespace lumaret::server;
using lumaret::local_timestamp;
using lumaret::MAX_RETENTION_DAYS;
using lumaret::MAX_STORAGE_BUDGET_GB;
using lumaret::PrivacySettings;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Words no other text holds, and that no neighbouring index term shares a prefix with, so
// that their bytes stand whole wherever SQLite keeps them.
constexpr const char* GONE = "qqzqvanishword";
constexpr const char* KEPT = "jjkeptword";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string iso_utc(system_clock::time_point t) {
  const std::time_t s = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct Archive {
  TempFolder dir;
  Settings settings = make_settings(dir.path().string());
  CapturedLog log;
  int next = 0;

  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();

  // Whatever the code logs through the default logger is captured too.
  explicit Archive(bool prepared) {
    spdlog::set_default_logger(log.logger);
    if (prepared) prepare_database_file(settings.database_path);
    fs::create_directories(dir.path() / "20240501");
  }

  ~Archive() { spdlog::set_default_logger(previous); }

  // One indexed capture with its WebP archive.
  void capture(const std::string& url, system_clock::time_point when, const std::string& word) {
    DatabaseManager db(settings.database_path, log.logger);
    const std::string stem = iso_utc(when) + std::to_string(next++);
    const std::string domain = parse_domain(url);
    const std::string filename = "20240501/" + domain + "." + stem;
    Snapshot s{local_timestamp(when),   url, domain, filename, "title " + word, "ocr " + word + " alpha",
               "page " + word + " beta"};
    s.utc_second = system_clock::to_time_t(when);  // as the indexer stores it, from the record's UTC time
    ASSERT_TRUE(db.insert_snapshot(s));
    std::ofstream(dir.path() / (filename + ".webp")) << "RIFF webp " << word;
    // The search that found it and the look at its screenshot, in the log or its older file.
    const std::string pad = "\n               ";
    std::ofstream(dir.path() / (next % 2 ? "server.log" : "server.1.log"), std::ios::app)
        << "2024-05-01 10:00:00,000 - Got query request: " << pad << "query: " << word
        << ", sort: SortOption.RELEVANCE, " << pad << "result_type: ResultType.BOTH" << pad << "\n"
        << "2024-05-01 10:00:00,100 - results to render: [{'url': '" << url << "', 'title': 'title " << word
        << "', 'screenshot': 'screenshots/" << filename << ".webp', 'domain': '" << domain << "'}]\n"
        << "2024-05-01 10:00:01,000 - 127.0.0.1 \"GET /screenshots/" << filename << ".webp HTTP/1.1\" 200\n";
  }

  // A page record and its screenshot that the indexer has not taken up yet.
  void pending(const std::string& url, system_clock::time_point when, const std::string& word) {
    const std::string stem = iso_utc(when);
    std::ofstream(dir.path() / "20240501" / (stem + ".png")) << "png " << word;
    std::ofstream(dir.path() / "20240501" / (stem + ".txt")) << url << "\n20240501/" << stem << "\n"
                                                             << stem << "\ntitle\n"
                                                             << word;
  }

  std::int64_t count(const std::string& where = "1") {
    DatabaseManager db(settings.database_path, log.logger);
    auto rows = std::get<Rows>(*RawSql::run(db, "SELECT COUNT(*) FROM snapshots WHERE " + where));
    return std::get<std::int64_t>(rows[0][0]);
  }
  std::int64_t matches(const std::string& word) {
    DatabaseManager db(settings.database_path, log.logger);
    auto rows = std::get<Rows>(
        *RawSql::run(db, "SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH ?", {word}));
    return std::get<std::int64_t>(rows[0][0]);
  }
  // Every file below the AppData folder whose bytes hold the word (the database and its WAL
  // included).
  std::vector<std::string> files_holding(const std::string& word) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file() && read_bytes(entry.path()).find(word) != std::string::npos)
        out.push_back(fs::relative(entry.path(), dir.path()).string());
    return out;
  }
};

struct DeletionCase {
  const char* name;
  DeletionRequest::Kind kind;
  bool prepared;  // database created as the server creates a new one
};

class Deletion : public ::testing::TestWithParam<DeletionCase> {};

// Each kind of deletion removes the rows, their index entries, their archives and the pending
// files that fall under it, leaves no byte of their text in any file, and keeps the rest.
TEST_P(Deletion, LeavesNoTraceAndKeepsTheRest) {
  const DeletionCase& c = GetParam();
  Archive a(c.prepared);
  const auto now = system_clock::now();
  const auto recent = now - minutes(10), old = now - hours(3);
  DeletionRequest r;
  r.kind = c.kind;
  switch (c.kind) {
    case DeletionRequest::Kind::capture:
      a.capture("https://keep.example/a", recent, KEPT);
      a.capture("https://gone.example/a", recent, GONE);
      a.capture("https://keep.example/b", recent, KEPT);
      r.capture_id = 2;
      break;
    case DeletionRequest::Kind::site:
      r.site = "example.org";
      a.capture("https://example.org/a", old, GONE);
      a.capture("https://user@News.Example.org:8443/b", recent, GONE);
      a.capture("https://badexample.org/a", recent, KEPT);  // a sibling domain, not a subdomain
      a.capture("https://example.com/a", recent, KEPT);
      a.pending("https://a.example.org/x", recent, GONE);
      a.pending("https://badexample.org/y", recent + seconds(1), KEPT);
      break;
    case DeletionRequest::Kind::time_range:
      r.from = system_clock::to_time_t(now - hours(1));
      a.capture("https://one.example/a", old, KEPT);
      a.capture("https://two.example/a", recent, GONE);
      a.capture("https://one.example/b", recent + minutes(1), GONE);
      a.pending("https://three.example/x", recent, GONE);
      a.pending("https://three.example/y", old, KEPT);
      break;
    case DeletionRequest::Kind::everything:
      a.capture("https://one.example/a", old, GONE);
      a.capture("https://two.example/a", recent, GONE);
      a.pending("https://three.example/x", recent, GONE);
      break;
  }
  // The check below would prove nothing if the word were not in the files to begin with.
  const auto before = a.files_holding(GONE);
  ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const std::string& f) { return f.starts_with("lumaret.sqlite"); }));
  const std::int64_t kept_rows = a.count("ocr_text LIKE '%" + std::string(KEPT) + "%'"), all_rows = a.count();
  const auto kept_files = a.files_holding(KEPT);
  // Text the indexer read from the pages, kept in memory for their next captures.
  OcrBandCache read_before;
  read_before.store("band", std::string("a line of the page with ") + GONE);

  const auto deleted = delete_captures(a.settings, r, a.log.logger, 1);
  ASSERT_TRUE(deleted) << deleted.error();
  const DeletionCounts& counts = *deleted;

  EXPECT_EQ(a.count("ocr_text LIKE '%" + std::string(GONE) + "%'"), 0);
  EXPECT_EQ(a.matches(GONE), 0);
  EXPECT_EQ(a.files_holding(GONE), std::vector<std::string>{}) << "text left readable on disk";
  EXPECT_EQ(read_before.find("band"), std::nullopt) << "text left in memory";
  EXPECT_EQ(a.count(), kept_rows);
  EXPECT_EQ(a.matches(KEPT), kept_rows);
  for (const std::string& file : kept_files) {
    if (!file.starts_with("lumaret.sqlite")) {
      EXPECT_TRUE(fs::exists(a.dir.path() / file)) << file;
    }
  }
  if (kept_rows > 0) {
    EXPECT_NE(
        (read_bytes(a.dir.path() / "server.log") + read_bytes(a.dir.path() / "server.1.log")).find(KEPT),
        std::string::npos)
        << "the log lost what was kept";
  }
  EXPECT_EQ(counts.captures, all_rows - kept_rows);
  EXPECT_EQ(counts.archives, counts.captures);
  // Only counts reach the log, never a site, an address or a word.
  const std::string log = a.log.text();
  EXPECT_NE(log.find("[PRIVACY] deleted " + std::to_string(counts.captures) + " captures"), std::string::npos)
      << log;
  for (const char* secret : {"example", GONE}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(a.dir.path() / ".privacy-deletion"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Deletion,
                         ::testing::Values(DeletionCase{"capture", DeletionRequest::Kind::capture, false},
                                           DeletionCase{"site", DeletionRequest::Kind::site, true},
                                           DeletionCase{"range", DeletionRequest::Kind::time_range, false},
                                           DeletionCase{"everything", DeletionRequest::Kind::everything,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A deletion that finds nothing, as retention's mostly do, leaves the indexer's read texts.
// A site's deletion finds its captures under any spelling of its host, the pending ones too.
TEST(Deletion, ASiteIsFoundUnderEverySpellingOfItsHost) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"example.org",
       {"https://example.org./a", "https://example%2Eorg/b", "https://WWW.example%2eorg./c",
        "https://EXAMPLE.ORG/d"}},
      {"bücher.example",
       {"https://xn--bcher-kva.example/a", "https://www.BÜCHER.example./b", "https://bücher.example/c"}},
      {"xn--bcher-kva.example", {"https://bücher.example/a", "https://news.xn--bcher-kva.example/b"}},
  };
  for (const auto& [site, spellings] : cases) {
    Archive a(true);
    const auto now = system_clock::now();
    for (std::size_t i = 0; i < spellings.size(); ++i) a.capture(spellings[i], now - minutes(i + 1), GONE);
    a.capture("https://bucher.example/", now, KEPT);
    a.capture("https://example.org.evil.test/", now, KEPT);
    a.pending(spellings[0], now, GONE);
    DeletionRequest r;
    r.kind = DeletionRequest::Kind::site;
    r.site = *lumaret::normalize_site_entry(site);
    const auto counted = count_deletion(a.settings, r);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->captures, static_cast<std::int64_t>(spellings.size())) << site;
    const auto deleted = delete_captures(a.settings, r, a.log.logger);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->captures, static_cast<std::int64_t>(spellings.size())) << site;
    EXPECT_EQ(deleted->records, 1) << site;
    EXPECT_EQ(a.matches(GONE), 0) << site;
    EXPECT_EQ(a.count(), 2) << site;
  }
}

TEST(Deletion, MatchingNothingKeepsTheTextsReadBefore) {
  Archive a(false);
  a.capture("https://keep.example/a", system_clock::now() - minutes(10), KEPT);
  OcrBandCache read_before;
  read_before.store("band", std::string("a line of the page with ") + KEPT);
  DeletionRequest r;
  r.kind = DeletionRequest::Kind::time_range;
  r.before = system_clock::to_time_t(system_clock::now() - hours(24 * 365));
  const auto deleted = delete_captures(a.settings, r, a.log.logger, 1);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->captures, 0);
  EXPECT_TRUE(read_before.find("band"));
}

// A deletion cut short (its journal left behind) is finished at the next start.
TEST(Deletion, InterruptedDeletionIsFinishedAtStart) {
  Archive a(true);
  a.capture("https://example.org/a", system_clock::now(), GONE);
  a.capture("https://keep.example/a", system_clock::now(), KEPT);
  std::ofstream(a.dir.path() / ".privacy-deletion") << R"({"kind":1,"id":0,"site":"example.org"})";
  // While it runs, the Privacy view can tell the user that an interrupted deletion is being
  // finished; the archive's write lock, held here, keeps it at its first batch meanwhile.
  std::unique_lock<std::mutex> writing(archive_write_mutex());
  std::thread resume([&] { EXPECT_TRUE(resume_deletions(a.settings, a.log.logger)); });
  bool told = false;
  for (auto deadline = steady_clock::now() + minutes(2); !told && steady_clock::now() < deadline;) {
    const DeletionProgress p = deletion_progress();
    told = p.resumed && p.phase != DeletionProgress::Phase::idle;
    if (!told) std::this_thread::sleep_for(milliseconds(5));
  }
  writing.unlock();
  resume.join();
  EXPECT_TRUE(told);
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(a.files_holding(GONE), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(a.dir.path() / ".privacy-deletion"));
}

// A database that cannot be opened ends a deletion with the reason, as failed: its journal
// stays for the next start, which reports the same until the database is back.
TEST(Deletion, ADatabaseFailureIsReturnedAndTheJournalKept) {
  Archive a(false);
  fs::create_directories(a.settings.database_path);  // a folder where the file should be
  DeletionRequest r;
  r.kind = DeletionRequest::Kind::everything;
  const auto deleted = delete_captures(a.settings, r, a.log.logger);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "the archive database cannot be opened");
  EXPECT_TRUE(deletion_progress().failed);
  EXPECT_TRUE(fs::exists(a.dir.path() / ".privacy-deletion"));
  const auto resumed = resume_deletions(a.settings, a.log.logger);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "the archive database cannot be opened");
  EXPECT_TRUE(fs::exists(a.dir.path() / ".privacy-deletion"));
  PrivacySettings p;
  p.retention_days = 1;
  EXPECT_FALSE(apply_retention(a.settings, p, a.log.logger));
}

// A journal that does not hold a whole request is never taken for one: nothing is deleted,
// the database is wiped again and the journal goes.
TEST(Deletion, AnUnreadableJournalDeletesNothing) {
  for (const char* journal :
       {R"([1,0,"example.org"])", R"({"kind":"1","id":0,"site":"example.org"})",
        R"({"kind":1,"site":"example.org"})", R"({"kind":9,"id":0,"site":"example.org"})",
        R"({"kind":1,"id":0,"site":"example.org","from":"soon"})",
        R"({"kind":1,"id":0,"site":"example.org","from":1.5})", "{"}) {
    Archive a(true);
    a.capture("https://example.org/a", system_clock::now(), KEPT);
    std::ofstream(a.dir.path() / ".privacy-deletion") << journal;
    EXPECT_TRUE(resume_deletions(a.settings, a.log.logger)) << journal;
    EXPECT_EQ(a.count(), 1) << journal;
    EXPECT_NE(a.log.text().find("an unreadable deletion journal was found"), std::string::npos) << journal;
    EXPECT_FALSE(fs::exists(a.dir.path() / ".privacy-deletion")) << journal;
  }
}

// A journal written before ranges were absolute holds local times: they are read in the
// zone rules of now, and the deletion it names is finished.
TEST(Deletion, AJournalWithLocalTimesIsFinished) {
  Archive a(true);
  const auto now = system_clock::now();
  a.capture("https://example.org/a", now - hours(2), KEPT);
  a.capture("https://example.org/b", now - minutes(30), GONE);
  std::ofstream(a.dir.path() / ".privacy-deletion")
      << R"({"kind":2,"id":0,"site":"","from":")" << local_timestamp(now - hours(1)) << R"(","before":")"
      << local_timestamp(now + seconds(1)) << R"("})";
  ASSERT_TRUE(resume_deletions(a.settings, a.log.logger));
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(a.files_holding(GONE), std::vector<std::string>{});
}

TEST(Retention, OffByDefaultPrunesNothing) {
  Archive a(true);
  a.capture("https://one.example/a", system_clock::now() - hours(24 * 400), KEPT);
  EXPECT_EQ(apply_retention(a.settings, PrivacySettings{}, a.log.logger), 0);
  EXPECT_EQ(a.count(), 1);
}

TEST(Retention, ByAgePrunesOnlyWhatIsOlder) {
  Archive a(true);
  const auto now = system_clock::now();
  a.capture("https://one.example/a", now - hours(24 * 10), GONE);
  a.capture("https://one.example/b", now - hours(24 * 5), GONE);
  a.capture("https://one.example/c", now - hours(24 * 1), KEPT);
  PrivacySettings p;
  p.retention_days = 3;
  EXPECT_EQ(apply_retention(a.settings, p, a.log.logger, 1), 2);
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(a.matches(KEPT), 1);
  EXPECT_EQ(a.files_holding(GONE), std::vector<std::string>{});
  EXPECT_NE(
      a.log.text().find("retention pruned 2 captures older than the limit and 0 above the storage budget"),
      std::string::npos);
}

// Above the budget the oldest captures go first, until the archive fits.
TEST(Retention, BySizePrunesTheOldestFirst) {
  Archive a(true);
  const auto start = system_clock::now() - hours(24 * 20);
  const std::string picture(200 * 1024, 'x');
  for (int i = 0; i < 20; ++i) {
    a.capture("https://one.example/" + std::to_string(i), start + hours(24 * i),
              "w" + std::to_string(100 + i));
  }
  // Each capture's archive gets a real size.
  for (const auto& e : fs::directory_iterator(a.dir.path() / "20240501"))
    if (e.path().string().find("one.example") != std::string::npos) std::ofstream(e.path()) << picture;
  ASSERT_TRUE(wipe_deleted_text(a.settings, a.log.logger));
  const ArchiveSize full = measure_archive(a.settings);
  PrivacySettings p;
  p.storage_budget_gb = static_cast<double>(full.used()) * 0.6 / (1024.0 * 1024 * 1024);
  const auto applied = apply_retention(a.settings, p, a.log.logger, 3);
  ASSERT_TRUE(applied) << applied.error();
  const std::int64_t pruned = *applied;

  EXPECT_GT(pruned, 0);
  EXPECT_LT(pruned, 20);
  EXPECT_LE(measure_archive(a.settings).used(),
            static_cast<std::int64_t>(p.storage_budget_gb * 1024 * 1024 * 1024));
  // What is left is exactly the newest captures.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.matches("w" + std::to_string(100 + i)), i < pruned ? 0 : 1) << "capture " << i;
    if (i < pruned) {
      EXPECT_EQ(a.files_holding("w" + std::to_string(100 + i)), std::vector<std::string>{})
          << "capture " << i;
    }
  }
}

// Durations and sizes at their edges: nothing wraps around, whatever the number.
TEST(Retention, CutoffAndBudgetHoldAtTheEdges) {
  const sys_seconds now = floor<seconds>(system_clock::now());
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t century = std::int64_t{MAX_RETENTION_DAYS} * 86400;
  const std::pair<double, std::optional<std::int64_t>> cutoffs[] = {
      {0, std::nullopt}, {-1, std::nullopt}, {nan, std::nullopt}, {-inf, std::nullopt}, {0.5, 43200},
      {1, 86400},        {2.25, 194400},     {36500, century},    {106751, century},    {106752, century},
      {365000, century}, {999999, century},  {1e300, century},    {inf, century}};
  for (const auto& [days, before] : cutoffs) {
    const auto cutoff = retention_cutoff(days, now);
    ASSERT_EQ(cutoff.has_value(), before.has_value()) << days;
    if (before) {
      EXPECT_EQ((now - *cutoff).count(), *before) << days;
    }
  }
  constexpr std::int64_t gib = 1024ll * 1024 * 1024;
  const std::pair<double, std::int64_t> budgets[] = {{0, 0},
                                                     {-5, 0},
                                                     {nan, 0},
                                                     {0.5, gib / 2},
                                                     {1, gib},
                                                     {MAX_STORAGE_BUDGET_GB, MAX_STORAGE_BUDGET_GB * gib},
                                                     {1e10, MAX_STORAGE_BUDGET_GB * gib},
                                                     {1e300, MAX_STORAGE_BUDGET_GB * gib},
                                                     {inf, MAX_STORAGE_BUDGET_GB * gib}};
  for (const auto& [gb, bytes] : budgets) EXPECT_EQ(storage_budget_bytes(gb), bytes) << gb;

  const DiskSpace disk{100, 1000};
  const std::pair<std::pair<double, double>, std::uint64_t> floors[] = {
      {{1024, 2}, 20},    {{0, 2}, 0},        {{1e300, 1e300}, 1000},
      {{1e300, 50}, 500}, {{inf, inf}, 1000}, {{-1, 2}, 0}};
  for (const auto& [floor_setting, bytes] : floors) {
    PrivacySettings p;
    p.disk_floor_mb = floor_setting.first;
    p.disk_floor_percent = floor_setting.second;
    EXPECT_EQ(disk_floor_bytes(p, disk), bytes)
        << floor_setting.first << " MB, " << floor_setting.second << " %";
  }
}

// A retention or budget past the clock's or a 64-bit size's reach keeps every capture.
TEST(Retention, HugeSettingsPruneNothing) {
  Archive a(true);
  const auto now = system_clock::now();
  a.capture("https://one.example/a", now - hours(24 * 400), KEPT);
  a.capture("https://one.example/b", now - minutes(1), KEPT);
  for (const double days : {106751.0, 150000.0, 200000.0, 365000.0, 999999.0, 1e300}) {
    PrivacySettings p;
    p.retention_days = days;
    EXPECT_EQ(apply_retention(a.settings, p, a.log.logger), 0) << days << " days";
  }
  for (const double gb : {1e10, 1e19, 1e300}) {
    PrivacySettings p;
    p.storage_budget_gb = gb;
    EXPECT_EQ(apply_retention(a.settings, p, a.log.logger), 0) << gb << " GB";
  }
  EXPECT_EQ(a.count(), 2);
}

// Ranges and retention count absolute time: a change of daylight saving time, or a move to
// another time zone between the captures and the deletion, moves no capture in or out of a
// range, and nothing in the future is in one.
struct AbsoluteRangeCase {
  const char* name;
  const char* captured_in;  // TZ while the captures were made
  const char* deleted_in;   // TZ when the deletion is asked for
  std::int64_t now;         // Unix time of the request; 0: the real clock (retention)
  const char* range;        // a time choice of the Privacy view, or "retention" (one day)
  std::vector<std::pair<std::int64_t, bool>> captures;  // seconds before now (< 0: future), gone
};

TEST(Deletion, RangesCountAbsoluteTimeAcrossClockChanges) {
  // Zone rules without the zone files: Berlin, New York, Tokyo.
  constexpr const char* BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
  constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";
  constexpr const char* TOKYO = "JST-9";
  // 02:10 in Berlin on 27 October 2024, ten minutes into the hour that the change back to
  // winter time repeats (01:10 UTC); captures of the first 02:10-03:00 lie "ahead" of it on
  // the local clock.
  constexpr std::int64_t FALL_BACK = 1729991400;
  // 12:00 UTC on 1 May 2024: 08:00 in New York, 21:00 in Tokyo.
  constexpr std::int64_t MAY_NOON = 1714564800;
  constexpr std::int64_t H = 3600;
  const std::vector<AbsoluteRangeCase> cases = {
      {"15 minutes after the change back",
       BERLIN,
       BERLIN,
       FALL_BACK,
       "15min",
       {{60, true}, {240, true}, {14 * 60, true}, {16 * 60, false}, {-300, false}}},
      {"an hour after the change back",
       BERLIN,
       BERLIN,
       FALL_BACK,
       "hour",
       {{60, true}, {30 * 60, true}, {H - 100, true}, {H + 100, false}, {-60, false}}},
      // Local midnight was 3 h 10 min before (22:00 UTC the day before, in summer time).
      {"today, on the day of the change back",
       BERLIN,
       BERLIN,
       FALL_BACK,
       "today",
       {{60, true}, {3 * H + 600, true}, {3 * H + 601, false}, {-60, false}}},
      {"the last hour, captured in Tokyo, deleted in New York",
       TOKYO,
       NEW_YORK,
       MAY_NOON,
       "hour",
       {{600, true}, {3000, true}, {4000, false}}},
      // Tokyo's midnight: 21 hours before.
      {"today, captured in New York, deleted in Tokyo",
       NEW_YORK,
       TOKYO,
       MAY_NOON,
       "today",
       {{H, true}, {21 * H, true}, {21 * H + 100, false}}},
      {"retention, captured in New York, applied in Tokyo",
       NEW_YORK,
       TOKYO,
       0,
       "retention",
       {{23 * H, false}, {25 * H, true}}},
      {"retention, captured in Tokyo, applied in New York",
       TOKYO,
       NEW_YORK,
       0,
       "retention",
       {{23 * H, false}, {25 * H, true}}},
  };
  for (const AbsoluteRangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a(false);
    const system_clock::time_point now = c.now ? system_clock::from_time_t(c.now) : system_clock::now();
    {
      ScopedTimeZone zone(c.captured_in);
      for (const auto& [age, gone] : c.captures) a.capture("https://a.example/", now - seconds(age), GONE);
    }
    ScopedTimeZone zone(c.deleted_in);
    if (std::string(c.range) == "retention") {
      PrivacySettings p;
      p.retention_days = 1;
      ASSERT_TRUE(apply_retention(a.settings, p, a.log.logger, 2));
    } else {
      const auto request = range_deletion(c.range, now);
      ASSERT_TRUE(request);
      const auto deleted = delete_captures(a.settings, *request, a.log.logger, 2);
      ASSERT_TRUE(deleted) << deleted.error();
    }
    for (std::size_t i = 0; i < c.captures.size(); ++i)
      EXPECT_EQ(a.count("id = " + std::to_string(i + 1)), c.captures[i].second ? 0 : 1)
          << "the capture " << c.captures[i].first << " s before";
  }
}

TEST(FileModes, AppDataIsTightenedAndLinksAreLeftAlone) {
  TempFolder dir, outside;
  const fs::path appdata = dir.path() / "AppData";
  fs::create_directories(appdata / "20240501");
  std::ofstream(appdata / "server.log") << "x";
  std::ofstream(appdata / "lumaret.sqlite-wal") << "x";
  std::ofstream(appdata / "20240501" / "a.webp") << "x";
  std::ofstream(outside.path() / "elsewhere") << "x";
  fs::create_symlink(outside.path() / "elsewhere", appdata / "20240501" / "link.webp");
  // A database and a day folder the user made read-only: tightened, never made writable.
  std::ofstream(appdata / "lumaret.sqlite") << "x";
  fs::create_directories(appdata / "20240502");
  for (const fs::path& p : {appdata, appdata / "20240501"}) ::chmod(p.c_str(), 0755);
  for (const fs::path& p : {appdata / "server.log", appdata / "lumaret.sqlite-wal",
                            appdata / "20240501" / "a.webp", outside.path() / "elsewhere"})
    ::chmod(p.c_str(), 0644);
  ::chmod((appdata / "lumaret.sqlite").c_str(), 0444);
  ::chmod((appdata / "20240502").c_str(), 0555);

  tighten_file_modes(appdata, true);

  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(appdata), 0700u);
  EXPECT_EQ(mode(appdata / "20240501"), 0700u);
  EXPECT_EQ(mode(appdata / "server.log"), 0600u);
  EXPECT_EQ(mode(appdata / "lumaret.sqlite-wal"), 0600u);
  EXPECT_EQ(mode(appdata / "20240501" / "a.webp"), 0600u);
  EXPECT_EQ(mode(appdata / "lumaret.sqlite"), 0400u);
  EXPECT_EQ(mode(appdata / "20240502"), 0500u);
  EXPECT_EQ(mode(outside.path() / "elsewhere"), 0644u);
}

}  // namespace

namespace {

httplib::Request search_request(const Settings& settings, const std::string& word) {
  httplib::Request req;
  req.method = "GET";
  req.target = "/search?query=" + word;
  req.path = "/search";
  req.set_header("Host", "127.0.0.1:" + std::to_string(settings.port));
  return req;
}

std::string text_var(const kainjow::mustache::data& vars, const std::string& name) {
  const auto* v = vars.get(name);
  return v && v->is_string() ? v->string_value() : "<absent>";
}

// Waits for the deletion on another thread to have begun (its hold on searches' records taken).
bool deletion_begun() {
  for (auto deadline = steady_clock::now() + minutes(2); steady_clock::now() < deadline;
       std::this_thread::sleep_for(milliseconds(2)))
    if (deletion_progress().phase != DeletionProgress::Phase::idle) return true;
  return false;
}

}  // namespace

// A search never leaves a record of what a deletion removes: one under way when the deletion
// begins logs before it, and its records are scrubbed; one that runs while the deletion
// deletes has its records held until the scrub, and dropped when they name a deleted capture.
TEST(Deletion, SearchesDuringADeletionLogNothingOfWhatItDeletes) {
  Archive a(true);
  a.capture("https://gone.example/a", system_clock::now(), GONE);
  a.capture("https://keep.example/a", system_clock::now(), KEPT);
  auto file_log = open_server_log(a.settings.appdata);
  ASSERT_EQ(address_page(a.settings, search_request(a.settings, GONE)).status, 200);

  // A search that has read the archive and not yet logged when the deletion is asked for.
  std::mutex m;
  std::condition_variable cv;
  bool in_flight = false, end_it = false;
  std::thread search([&] {
    SearchLogScope scope;
    SearchLogScope::record(
        std::string("results to render: [{'url': 'https://gone.example/a', 'title': 'title ") + GONE + "'}]");
    std::unique_lock<std::mutex> lock(m);
    in_flight = true;
    cv.notify_all();
    cv.wait(lock, [&] { return end_it; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return in_flight; });
  }
  // The deletion waits at its first batch while the searches below run.
  std::unique_lock<std::mutex> writing(archive_write_mutex());
  std::thread deletion([&] {
    DeletionRequest r;
    r.kind = DeletionRequest::Kind::site;
    r.site = "gone.example";
    ASSERT_TRUE(delete_captures(a.settings, r, file_log, 1));
  });
  {
    std::lock_guard<std::mutex> lock(m);
    end_it = true;
  }
  cv.notify_all();
  search.join();
  ASSERT_TRUE(deletion_begun());
  // Both find their capture: neither is deleted yet.
  IndexPage gone = address_page(a.settings, search_request(a.settings, GONE));
  IndexPage kept = address_page(a.settings, search_request(a.settings, KEPT));
  EXPECT_EQ(text_var(gone.vars, "n_matches"), "1");
  EXPECT_EQ(text_var(kept.vars, "n_matches"), "1");
  // One more that has read the capture and logs only once the deletion is at its end.
  bool late_in_flight = false, end_late = false;
  std::thread late([&] {
    SearchLogScope scope;
    SearchLogScope::record(
        std::string("results to render: [{'url': 'https://gone.example/a', 'title': 'late ") + GONE + "'}]");
    std::unique_lock<std::mutex> lock(m);
    late_in_flight = true;
    cv.notify_all();
    cv.wait(lock, [&] { return end_late; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return late_in_flight; });
  }
  writing.unlock();
  {
    std::lock_guard<std::mutex> lock(m);
    end_late = true;
  }
  cv.notify_all();
  late.join();
  deletion.join();
  spdlog::set_default_logger(a.log.logger);
  file_log.reset();
  EXPECT_EQ(a.files_holding(GONE), std::vector<std::string>{});
  // What the other search found is logged all the same.
  EXPECT_NE(read_bytes(a.dir.path() / "server.log").find(std::string("query: ") + KEPT), std::string::npos);
}

// A deletion that a crash cut short after some batches is finished at the next start, and
// the log loses the records of the captures deleted before the crash too (their names were
// kept beside the journal), although only an address's own records name them.
TEST(Deletion, ADeletionCutShortByACrashScrubsWhatItDeletedBeforeIt) {
  constexpr int captures = 300, crash_after = 20;
  Archive a(true);
  for (int i = 0; i < captures; ++i)
    a.capture("https://site" + std::to_string(i) + ".example/page", system_clock::now() - minutes(i), GONE);
  // The server, in a process of its own, ends abruptly in the middle of deleting everything.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread([&] {
      DeletionRequest r;
      r.kind = DeletionRequest::Kind::everything;
      (void)delete_captures(a.settings, r, a.log.logger, 1);
      ::_exit(3);  // finished before the crash came
    }).detach();
    for (;;)
      if (deletion_progress().deleted >= crash_after) ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::int64_t left = a.count();
  EXPECT_LT(left, captures - crash_after + 1);
  EXPECT_GT(left, 0);
  ASSERT_TRUE(fs::exists(a.dir.path() / ".privacy-deletion"));

  ASSERT_TRUE(resume_deletions(a.settings, a.log.logger));
  EXPECT_EQ(a.count(), 0);
  EXPECT_EQ(a.files_holding(GONE), std::vector<std::string>{});
  EXPECT_EQ(a.files_holding("site0.example"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(a.dir.path() / ".privacy-deletion-traces"));
}

// The indexer on real folders: real page records and PNG screenshots in, a real SQLite
// archive and real WebP files out, real Tesseract in between.
#include "index/indexer.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "fixtures.h"
#include "support/raw_sql.h"
#include "support/wait.h"

using namespace lumaret::server;

namespace fs = std::filesystem;
using fixtures::TempDir;

namespace {

constexpr const char* DAY = "20240501";

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time two hours ahead of UTC, without depending on a zone database.
    setenv("TZ", "XXX-2", 1);
    tzset();
    appdata = dir.path() / "AppData";
    fs::create_directories(appdata / DAY);
    settings.appdata = appdata.string();
    settings.database_path = (appdata / "lumaret.sqlite").string();
    settings.tessdata_prefix = fixtures::tessdata_dir();
    settings.file_sleep = std::chrono::milliseconds(0);
    settings.loop_sleep = std::chrono::milliseconds(0);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_stream);
    sink->set_pattern("%l|%v");
    log = std::make_shared<spdlog::logger>("indexer-test", sink);
    log->set_level(spdlog::level::debug);
    open();
  }

  void open() {
    indexer.reset();
    db.reset();
    db = std::make_unique<DatabaseManager>(settings.database_path, log);
    indexer = std::make_unique<Indexer>(settings, *db, log);
  }

  fs::path day_dir(const std::string& day = DAY) {
    fs::create_directories(appdata / day);
    return appdata / day;
  }

  void add_record(const std::string& stem, const std::string& contents, const std::string& day = DAY) {
    fixtures::write_file(day_dir(day) / (stem + ".txt"), contents);
  }

  fs::path add_screenshot(const std::string& stem, const std::string& text, const std::string& day = DAY,
                          std::uintmax_t padded_size = 0) {
    const fs::path path = day_dir(day) / (stem + ".png");
    fixtures::render_text_png(path, text, 700, 160);
    if (padded_size) fixtures::pad_png_to_size(path, padded_size);
    return path;
  }

  Rows rows() {
    auto outcome = RawSql::run(
        *db,
        "SELECT id, timestamp, url, domain, filename, title, ocr_text, ax_text FROM snapshots ORDER BY id");
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::get<Rows>(*outcome) : Rows{};
  }

  std::optional<Row> row_by_url(const std::string& url) {
    for (const auto& r : rows())
      if (r.text("url") == url) return r;
    return std::nullopt;
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(log_stream.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  int count_lines(const std::string& line) {
    int n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
  }

  int count_lines_starting(const std::string& prefix) {
    int n = 0;
    for (const auto& l : log_lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::vector<std::string> files_in(const fs::path& folder, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(suffix)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs a pass in a child process that ends (as if killed) at the `occurrence`-th time
  // `step` comes; fails the test when it never comes.
  void kill_child_at(const std::string& step, int occurrence = 1) {
    pid_t child = fork();
    if (child == 0) {
      DatabaseManager child_db(settings.database_path, log);
      Indexer child_indexer(settings, child_db, log);
      std::atomic<int> seen{0};
      child_indexer.set_step_hook([&](std::string_view s) {
        if (s == step && ++seen == occurrence) _exit(0);
      });
      child_indexer.run_pass();
      _exit(3);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  TempDir dir;
  fs::path appdata;
  Settings settings;
  std::ostringstream log_stream;
  std::shared_ptr<spdlog::logger> log;
  std::unique_ptr<DatabaseManager> db;
  std::unique_ptr<Indexer> indexer;
};

TEST_F(IndexerTest, PageRecordWithScreenshotBecomesRowAndLosslessArchive) {
  add_record("2024-05-01T10:20:30Z",
             fixtures::page_record("https://Example.com/a", "20240501/2024-05-01T10:20:30Z",
                                   "2024-05-01T10:20:30Z", "Example page"));
  const fs::path png =
      add_screenshot("2024-05-01T10:20:30Z", "Lumaret archives screenshots\nquietly every day", DAY, 500000);
  const Image original = decode_png(png);

  EXPECT_EQ(indexer->run_pass(), 1);

  const Rows all = rows();
  ASSERT_EQ(all.size(), 1u);
  const Row& r = all[0];
  EXPECT_EQ(r.text("timestamp"), "2024-05-01 12:20:30");
  EXPECT_EQ(r.text("url"), "https://Example.com/a");
  EXPECT_EQ(r.text("domain"), "Example.com");
  EXPECT_EQ(r.text("filename"), "20240501/Example.com.2024-05-01T10:20:30Z");
  EXPECT_EQ(r.text("title"), "Example page");
  EXPECT_NE(r.text("ocr_text")->find("lumaret archives screenshots quietly every day"), std::string::npos)
      << *r.text("ocr_text");
  EXPECT_EQ(r.text("ax_text"), "");

  const fs::path archive = appdata / "20240501/Example.com.2024-05-01T10:20:30Z.webp";
  EXPECT_EQ(fixtures::webp_kind(archive), "VP8L");
  const Image decoded = fixtures::decode_webp_file(archive);
  EXPECT_EQ(decoded.width, original.width);
  EXPECT_EQ(decoded.height, original.height);
  // Lossless: the screenshot's own pixels, with the shades of its anti-aliasing merged.
  Image reduced = original;
  reduce_text_colours(reduced);
  EXPECT_EQ(decoded.rgba, reduced.rgba);
  EXPECT_EQ(files_in(appdata / DAY, ""), std::vector<std::string>{"Example.com.2024-05-01T10:20:30Z.webp"});
  EXPECT_FALSE(fs::exists(appdata / ".indexer-journal"));

  const std::vector<std::string> steps = {
      "debug|[INDEXER] indexing (ax) .txt files", "debug|[INDEXER] indexing (OCR) .png files",
      "debug|[INDEXER] archiving (converting) .png files to smaller .webp files",
      "debug|[INDEXER] cleaning up (removing) files", "info|[INDEXER] indexed this many new files: 1"};
  auto lines = log_lines();
  auto at = lines.begin();
  for (const auto& s : steps) {
    at = std::find(at, lines.end(), s);
    EXPECT_NE(at, lines.end()) << "missing or out of order: " << s;
  }
}

TEST(WebpQuality, FollowsTheSizeRuleInRealArithmetic) {
  const struct {
    std::uintmax_t size;
    bool big;
    double quality;
  } cases[] = {{0, false, 80},       {500000, false, 80}, {1000000, false, 80}, {1000001, true, 94.999995},
               {2000000, true, 90},  {5000000, true, 75}, {10000000, true, 50}, {15000000, true, 25},
               {16000000, true, 20}, {20000000, true, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_big_file(c.size), c.big) << c.size;
    EXPECT_DOUBLE_EQ(webp_quality(c.size), c.quality) << c.size;
  }
}

// On either side of the size threshold a screenshot of text is archived lossless and a
// photograph lossy.
TEST_F(IndexerTest, ScreenshotSizeChoosesLosslessUpToTheThresholdAndTheSmallerAbove) {
  const struct {
    const char* stem;
    std::uintmax_t size;  // 0: a photograph of noise, well above the threshold
    const char* kind;
  } cases[] = {{"2024-05-01T10:00:00Z", 1000000, "VP8L"},
               {"2024-05-01T10:00:01Z", 1000001, "VP8L"},
               {"2024-05-01T10:00:02Z", 0, "VP8 "}};
  for (const auto& c : cases) {
    add_record(c.stem,
               fixtures::page_record("https://a.example/", std::string(DAY) + "/" + c.stem, c.stem, "t"));
    if (c.size) {
      add_screenshot(c.stem, "Threshold", DAY, c.size);
      continue;
    }
    Image photo{700, 600, std::vector<std::uint8_t>(700 * 600 * 4)};
    std::uint32_t seed = 7;
    for (auto& v : photo.rgba) v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    const fs::path png = day_dir(DAY) / (std::string(c.stem) + ".png");
    fixtures::write_png(png, photo);
    ASSERT_GT(fs::file_size(png), BIG_FILE_THRESHOLD);
  }
  EXPECT_EQ(indexer->run_pass(), 3);
  for (const auto& c : cases) {
    const fs::path archive = appdata / DAY / (std::string("a.example.") + c.stem + ".webp");
    EXPECT_EQ(fixtures::webp_kind(archive), c.kind) << c.size;
    EXPECT_EQ(fixtures::decode_webp_file(archive).width, 700u);
  }
}

TEST_F(IndexerTest, DomainIsTheAuthorityAsWrittenOrNotSpecified) {
  const struct {
    const char* url;
    const char* domain;
  } cases[] = {
      {"https://user:pw@Example.COM:8443/path?q=1#f", "user:pw@Example.COM:8443"},
      {"", ""},
      {"about:blank", ""},
      {"http://host.example?x=1", "host.example"},
      {"http://host.example#top", "host.example"},
      {"file:///Users/me/a.html", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string stem = "2024-05-01T10:00:0" + std::to_string(i++) + "Z";
    add_record(stem, fixtures::page_record(c.url, std::string(DAY) + "/" + stem, stem, "t"));
  }
  EXPECT_EQ(indexer->run_pass(), static_cast<int>(std::size(cases)));
  for (const auto& c : cases) {
    auto r = row_by_url(c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->text("domain"), c.domain) << c.url;
    const std::string expected_prefix =
        std::string(DAY) + "/" + (*c.domain ? c.domain : "not-specified") + ".";
    EXPECT_EQ(r->text("filename")->rfind(expected_prefix, 0), 0u) << *r->text("filename");
  }
}

TEST_F(IndexerTest, TimestampsBecomeLocalTime) {
  const struct {
    const char* iso;
    const char* local;
  } cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01 12:20:30"},
      {"2024-05-01T10:20:30+02:00", "2024-05-01 10:20:30"},
      {"2024-12-31T23:30:00Z", "2025-01-01 01:30:00"},
      {"2024-05-01T10:20:30-05:30", "2024-05-01 17:50:30"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string stem = "s" + std::to_string(i++);
    add_record(stem, fixtures::page_record(std::string("https://t.example/") + stem,
                                           std::string(DAY) + "/" + stem, c.iso, "t"));
  }
  EXPECT_EQ(indexer->run_pass(), static_cast<int>(std::size(cases)));
  i = 0;
  for (const auto& c : cases) {
    auto r = row_by_url("https://t.example/s" + std::to_string(i++));
    ASSERT_TRUE(r) << c.iso;
    EXPECT_EQ(r->text("timestamp"), c.local) << c.iso;
  }
}

// Each row names an archive of its own screenshot: the names archives have always had
// ("_dedup" for the second), then numbered ones.
TEST_F(IndexerTest, CoincidingArchiveNamesEachGetTheirOwnArchive) {
  const std::string id = std::string(DAY) + "/2024-05-01T09:30:05Z";
  const std::vector<std::pair<std::string, int>> records = {{"a", 600}, {"b", 650}, {"c", 700}};
  for (const auto& [stem, width] : records) {
    add_record(stem,
               fixtures::page_record("https://same.example/" + stem, id, "2024-05-01T09:30:05Z", "Same"));
    fixtures::render_text_png(day_dir() / (stem + ".png"), "Same page", width, 160);
  }
  EXPECT_EQ(indexer->run_pass(), 3);
  const std::string stem = "same.example.2024-05-01T09:30:05Z";
  EXPECT_EQ(files_in(appdata / DAY, ""),
            (std::vector<std::string>{stem + ".webp", stem + "_dedup.webp", stem + "_dedup2.webp"}));
  std::set<std::string> names;
  for (const auto& [record, width] : records) {
    auto r = row_by_url("https://same.example/" + record);
    ASSERT_TRUE(r) << record;
    names.insert(*r->text("filename"));
    EXPECT_EQ(fixtures::decode_webp_file(appdata / (*r->text("filename") + ".webp")).width,
              static_cast<std::uint32_t>(width))
        << record;
  }
  EXPECT_EQ(names.size(), 3u);
  // A record without a screenshot writes nothing and names the plain archive, as before.
  add_record("d", fixtures::page_record("https://same.example/d", id, "2024-05-01T09:30:05Z", "Same"));
  EXPECT_EQ(indexer->run_pass(), 1);
  EXPECT_EQ(row_by_url("https://same.example/d")->text("filename"), std::string(DAY) + "/" + stem);
  EXPECT_EQ(files_in(appdata / DAY, "").size(), 3u);
}

TEST_F(IndexerTest, ValuesAreResetForEveryRecord) {
  // One pass after another, so that the record with a title and a screenshot comes first.
  add_record("first", fixtures::page_record("https://one.example/", std::string(DAY) + "/first",
                                            "2024-05-01T10:00:00Z", "A title", "Some text"));
  add_screenshot("first", "Screenshot words");
  EXPECT_EQ(indexer->run_pass(), 1);
  add_record("second", "https://two.example/\n" + std::string(DAY) + "/second\n2024-05-01T10:00:01Z\n");
  add_record("third", "https://three.example/\n" + std::string(DAY) + "/third");
  EXPECT_EQ(indexer->run_pass(), 2);

  auto second = row_by_url("https://two.example/");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->text("title").has_value());
  EXPECT_EQ(second->text("ocr_text"), "");
  EXPECT_EQ(second->text("ax_text"), "");
  auto third = row_by_url("https://three.example/");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->text("timestamp").has_value());
  EXPECT_FALSE(third->text("title").has_value());
}

TEST_F(IndexerTest, PageTextLinesAreNormalisedAndEachEndsWithASpace) {
  const struct {
    const char* text;
    const char* ax_text;
  } cases[] = {
      {"Hello,   World!", "hello world "},
      {"Hello,   World!\n\nfoo-bar www.Example.com", "hello world  foobar wwwexamplecom "},
      {"CR\rCRLF\r\nLF\nÉTÉ Straße", "cr crlf lf été straße "},
      {"\xff\xfe"
       "bad\x80 bytes",
       "bad bytes "},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string stem = "n" + std::to_string(i++);
    add_record(stem, fixtures::page_record("https://n.example/" + stem, std::string(DAY) + "/" + stem,
                                           "2024-05-01T10:00:00Z", "t", c.text));
  }
  EXPECT_EQ(indexer->run_pass(), static_cast<int>(std::size(cases)));
  i = 0;
  for (const auto& c : cases) {
    auto r = row_by_url("https://n.example/n" + std::to_string(i++));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text("ax_text"), c.ax_text) << c.text;
  }
}

TEST_F(IndexerTest, PassReportsItsCountOnceAndQuietPassesReportNothing) {
  for (const char* stem : {"p1", "p2", "p3"})
    add_record(stem, fixtures::page_record("https://p.example/", std::string(DAY) + "/" + stem,
                                           "2024-05-01T10:00:00Z", "t"));
  EXPECT_EQ(indexer->run_pass(), 3);
  EXPECT_EQ(indexer->run_pass(), 0);
  fs::remove_all(appdata / DAY);
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_EQ(count_lines("info|[INDEXER] indexed this many new files: 3"), 1);
  EXPECT_EQ(count_lines_starting("info|[INDEXER] indexed this many new files: "), 1);
  EXPECT_EQ(count_lines("debug|[INDEXER] start indexing loop"), 3);
}

// Each bad record fails alone: two error lines, its files removed, no row, and the good
// record of the same pass is stored.
TEST_F(IndexerTest, BadRecordsFailAloneWithTwoErrorLines) {
  const std::string good_id = std::string(DAY) + "/good";
  struct Case {
    const char* name;
    std::function<void(const fs::path& txt, const fs::path& png)> make;
  };
  const std::string valid =
      fixtures::page_record("https://bad.example/", std::string(DAY) + "/bad", "2024-05-01T10:00:00Z", "t");
  const std::vector<Case> cases = {
      {"decompression bomb",
       [&](auto& txt, auto& png) {
         fixtures::write_file(txt, valid);
         fixtures::write_png_header_only(png, 100000, 100000);
       }},
      {"truncated png",
       [&](auto& txt, auto& png) {
         fixtures::write_file(txt, valid);
         fixtures::render_text_png(png, "Cut short", 300, 80);
         fixtures::write_file(png, fixtures::read_file(png).substr(0, 200));
       }},
      {"not a png",
       [&](auto& txt, auto& png) {
         fixtures::write_file(txt, valid);
         fixtures::write_file(png, "GIF89a, or anything else");
       }},
      {"binary garbage",
       [&](auto& txt, auto&) { fixtures::write_file(txt, std::string("\x00\xff\xfe\x80\x01", 5)); }},
      {"garbage with lines",
       [&](auto& txt, auto&) { fixtures::write_file(txt, std::string("\x01\n\xc3\n\xff\x00\n\x00", 8)); }},
      {"one line", [&](auto& txt, auto&) { fixtures::write_file(txt, "https://bad.example/\n"); }},
      {"third line not a time",
       [&](auto& txt, auto&) {
         fixtures::write_file(txt, "https://bad.example/\n" + std::string(DAY) + "/bad\nnot a time\nt\n");
       }},
      {"dangling symbolic link",
       [&](auto& txt, auto& png) {
         fs::create_symlink(appdata / "nowhere.txt", txt);
         fixtures::render_text_png(png, "Orphan", 300, 80);
       }},
      {"10 MB time line",
       [&](auto& txt, auto&) {
         fixtures::write_file(txt, "https://bad.example/\n" + std::string(DAY) + "/bad\n" +
                                       std::string(10 * 1024 * 1024, '9') + "\nt\n");
       }},
      {"year beyond 9999 in local time",
       [&](auto& txt, auto&) {
         fixtures::write_file(txt, fixtures::page_record("https://bad.example/", std::string(DAY) + "/bad",
                                                         "9999-12-31T23:59:59-05:00", "t"));
       }},
      {"screenshot id too long for a file name",
       [&](auto& txt, auto& png) {
         fixtures::write_file(txt, fixtures::page_record("https://bad.example/",
                                                         std::string(DAY) + "/" + std::string(300, 'i'),
                                                         "2024-05-01T10:00:00Z", "t"));
         fixtures::render_text_png(png, "Long id", 300, 80);
       }},
  };
  int expected_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_stream.str("");
    const fs::path txt = appdata / DAY / "bad.txt", png = appdata / DAY / "bad.png";
    c.make(txt, png);
    add_record("good", fixtures::page_record(std::string("https://good.example/") + c.name, good_id,
                                             "2024-05-01T10:00:00Z", "t"));
    EXPECT_EQ(indexer->run_pass(), 1);
    ++expected_rows;
    EXPECT_EQ(rows().size(), static_cast<std::size_t>(expected_rows));
    EXPECT_FALSE(row_by_url("https://bad.example/"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(txt)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(png)));
    EXPECT_EQ(count_lines_starting("error|An error occurred while processing file bad.txt: "), 1);
    EXPECT_EQ(count_lines("error|Cleaned up dangling resources"), 1);
    EXPECT_EQ(count_lines_starting("error|"), 2);
    for (const auto& line : log_lines()) EXPECT_LT(line.size(), 1000u) << "a log line quotes its input whole";
    EXPECT_TRUE(files_in(appdata / DAY, ".webp").empty());
  }
}

TEST_F(IndexerTest, OddButHarmlessRecordsAreHandledWithoutErrors) {
  // A folder is never a page record.
  fs::create_directory(appdata / DAY / "folder.txt");
  fixtures::write_file(appdata / DAY / "folder.txt" / "inside.txt", "keep me");
  // A 10 MB page text line is stored, normalised.
  add_record("long", fixtures::page_record("https://long.example/", std::string(DAY) + "/long",
                                           "2024-05-01T10:00:00Z", "t", std::string(10 * 1024 * 1024, 'W')));
  // Screenshot ids that try to leave the day folder: the archive stays inside it.
  const std::vector<std::string> ids = {"../../../outside", "20240501/..", "..", "a/../../b", "/", "x/./."};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string stem = "trick" + std::to_string(i);
    add_record(stem, fixtures::page_record("https://d" + std::to_string(i) + ".example/", ids[i],
                                           "2024-05-01T10:00:00Z", "t"));
    add_screenshot(stem, "Trick");
  }
  EXPECT_EQ(indexer->run_pass(), static_cast<int>(ids.size()) + 1);
  EXPECT_EQ(count_lines_starting("error|"), 0);
  EXPECT_TRUE(fs::exists(appdata / DAY / "folder.txt" / "inside.txt"));
  EXPECT_EQ(row_by_url("https://long.example/")->text("ax_text")->size(), 10u * 1024 * 1024 + 1);

  const fs::path day = fs::canonical(appdata / DAY);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = row_by_url("https://d" + std::to_string(i) + ".example/");
    ASSERT_TRUE(r) << ids[i];
    const fs::path archive = appdata / (*r->text("filename") + ".webp");
    ASSERT_TRUE(fs::is_regular_file(archive)) << archive;
    EXPECT_EQ(fs::canonical(archive).parent_path(), day) << ids[i];
  }
  EXPECT_EQ(files_in(dir.path(), ""), std::vector<std::string>{"AppData"});
  EXPECT_EQ(files_in(appdata / DAY, ".webp").size(), ids.size());
}

// The row comes first: a failed insert keeps both files, and the next pass stores the
// page with the archive it already wrote.
TEST_F(IndexerTest, FailedInsertKeepsTheFilesForTheNextPass) {
  ASSERT_TRUE(RawSql::run(*db,
                          "CREATE TRIGGER refuse BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT, "
                          "'refused'); END",
                          {}, true));
  add_record("kept", fixtures::page_record("https://kept.example/", std::string(DAY) + "/kept",
                                           "2024-05-01T10:00:00Z", "t"));
  add_screenshot("kept", "Kept safe");
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_TRUE(fs::exists(appdata / DAY / "kept.txt"));
  EXPECT_TRUE(fs::exists(appdata / DAY / "kept.png"));
  // The reason, once for the episode, not once per pass.
  EXPECT_EQ(
      count_lines("error|[INDEXER] cannot store page records in the archive database: refused; they are kept "
                  "for a later pass"),
      1);
  EXPECT_EQ(count_lines_starting("error|"), 1);
  EXPECT_EQ(count_lines("info|[INDEXER] indexed this many new files: 1"), 0);

  ASSERT_TRUE(RawSql::run(*db, "DROP TRIGGER refuse", {}, true));
  EXPECT_EQ(indexer->run_pass(), 1);
  EXPECT_EQ(count_lines("info|[INDEXER] the archive database stores page records again"), 1);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(files_in(appdata / DAY, ""), std::vector<std::string>{"kept.example.kept.webp"});
  EXPECT_FALSE(fs::exists(appdata / ".indexer-journal"));
}

// A kill (here: _exit in a child process) after each step that changes the disk, then a
// restart: exactly one row and one archive, nothing half-written or left over.
TEST_F(IndexerTest, KillAfterAnyStepThenRestartGivesOneRowAndOneArchive) {
  const std::vector<std::string> with_screenshot = {
      "journal", "archive-temp", "archive", "row-id", "insert", "record-removed", "screenshot-removed"};
  const std::vector<std::string> without_screenshot = {"row-id", "insert", "record-removed"};
  for (bool screenshot : {true, false}) {
    for (const auto& step : screenshot ? with_screenshot : without_screenshot) {
      SCOPED_TRACE(step + (screenshot ? " with screenshot" : " without screenshot"));
      indexer.reset();
      db.reset();
      fs::remove_all(appdata);
      fs::create_directories(appdata / DAY);
      add_record("k", fixtures::page_record("https://k.example/", std::string(DAY) + "/k",
                                            "2024-05-01T10:00:00Z", "t", "words"));
      if (screenshot) add_screenshot("k", "Killed midway");
      kill_child_at(step);
      if (HasFatalFailure()) return;

      open();
      indexer->run_pass();
      indexer->run_pass();
      const Rows all = rows();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].text("filename"), std::string(DAY) + "/k.example.k");
      EXPECT_EQ(all[0].text("ax_text"), "words ");
      const std::vector<std::string> expected =
          screenshot ? std::vector<std::string>{"k.example.k.webp"} : std::vector<std::string>{};
      EXPECT_EQ(files_in(appdata / DAY, ""), expected);
      if (screenshot) {
        EXPECT_EQ(fixtures::decode_webp_file(appdata / DAY / "k.example.k.webp").width, 700u);
      }
      EXPECT_FALSE(fs::exists(appdata / ".indexer-journal"));
    }
  }
}

// The same with a backlog read ahead by two workers: killed while the second record is at
// each step, or while a worker is in the middle of reading a screenshot.
TEST_F(IndexerTest, KillDuringABacklogThenRestartGivesOneRowAndOneArchiveEach) {
  settings.index_workers = 2;
  const std::vector<std::pair<std::string, int>> records = {{"a", 600}, {"b", 650}, {"c", 700}};
  // The other steps of a reading are killed in the kill test, with both workers held there.
  for (const std::string step : {"recognised", "journal", "archive-temp", "archive", "row-id", "insert",
                                 "record-removed", "screenshot-removed"}) {
    SCOPED_TRACE(step);
    indexer.reset();
    db.reset();
    fs::remove_all(appdata);
    for (const auto& [stem, width] : records) {
      add_record(stem, fixtures::page_record("https://" + stem + ".example/", std::string(DAY) + "/" + stem,
                                             "2024-05-01T10:00:00Z", "t", "words of " + stem));
      fixtures::render_text_png(day_dir() / (stem + ".png"), "Backlog page " + stem, width, 160);
    }
    kill_child_at(step, 2);
    if (HasFatalFailure()) return;

    open();
    indexer->run_pass();
    indexer->run_pass();
    ASSERT_EQ(rows().size(), records.size());
    std::vector<std::string> expected;
    for (const auto& [stem, width] : records) {
      auto r = row_by_url("https://" + stem + ".example/");
      ASSERT_TRUE(r) << stem;
      EXPECT_EQ(r->text("filename"), std::string(DAY) + "/" + stem + ".example." + stem);
      EXPECT_NE(r->text("ocr_text")->find("backlog page " + stem), std::string::npos) << *r->text("ocr_text");
      const std::string archive = stem + ".example." + stem + ".webp";
      EXPECT_EQ(fixtures::decode_webp_file(appdata / DAY / archive).width, static_cast<std::uint32_t>(width));
      expected.push_back(archive);
    }
    EXPECT_EQ(files_in(appdata / DAY, ""), expected);
    EXPECT_FALSE(fs::exists(appdata / ".indexer-journal"));
  }
}

// Workers change how fast a backlog goes, nothing else: the rows (ids in listing order, as
// one worker gives them), the archives' bytes, the "_dedup" names, a bad record's two error
// lines and what is left in the folder are the same as with one worker.
TEST_F(IndexerTest, BacklogWithWorkersStoresWhatOneWorkerStores) {
  const std::string same_id = std::string(DAY) + "/2024-05-01T09:30:05Z";
  std::map<std::string, std::string> url_of;
  for (int i = 0; i < 6; ++i) {
    const std::string stem = "p" + std::to_string(i);
    // Two records share an archive name; one has no screenshot.
    url_of[stem + ".txt"] = i < 2 ? "https://same.example/" + stem : "https://" + stem + ".example/";
    add_record(stem, fixtures::page_record(
                         url_of[stem + ".txt"], i < 2 ? same_id : std::string(DAY) + "/" + stem,
                         "2024-05-01T10:00:0" + std::to_string(i) + "Z", "Title " + stem, "text of " + stem));
    if (i == 5) continue;
    fixtures::render_text_png(day_dir() / (stem + ".png"), "Worker words " + stem + "\nsecond line " + stem,
                              600 + 40 * i, 200);
  }
  add_record("bad", fixtures::page_record("https://bad.example/", std::string(DAY) + "/bad",
                                          "2024-05-01T10:00:00Z", "t"));
  fixtures::write_file(day_dir() / "bad.png", "not a png");
  const fs::path second = dir.path() / "AppData2";
  fs::copy(appdata, second, fs::copy_options::recursive);

  struct Run {
    Rows rows;
    std::vector<std::string> listing;  // the page records in the order the pass met them
    std::map<std::string, std::string> files;
    std::vector<std::string> errors;
  };
  auto run = [&](const fs::path& folder, int workers) {
    settings.appdata = folder.string();
    settings.database_path = (folder / "lumaret.sqlite").string();
    settings.index_workers = workers;
    log_stream.str("");
    open();
    Run out;
    for (const auto& e : fs::directory_iterator(folder / DAY))
      if (e.path().extension() == ".txt") out.listing.push_back(e.path().filename().string());
    EXPECT_EQ(indexer->run_pass(), 6);
    out.rows = rows();
    for (const auto& name : files_in(folder / DAY, ""))
      out.files[name] = fixtures::read_file(folder / DAY / name);
    for (std::string line : log_lines()) {
      if (!line.starts_with("error|")) continue;
      if (auto at = line.find(folder.string()); at != std::string::npos)
        line.replace(at, folder.string().size(), "AppData");
      out.errors.push_back(line);
    }
    return out;
  };
  const Run one = run(appdata, 1), two = run(second, 2);

  ASSERT_EQ(two.rows.size(), 6u);
  ASSERT_EQ(one.rows.size(), two.rows.size());
  auto by_url = [](const Rows& rows) {
    std::map<std::string, std::vector<std::optional<std::string>>> out;
    for (const Row& r : rows)
      for (const char* column : {"timestamp", "domain", "filename", "title", "ocr_text", "ax_text"})
        out[*r.text("url")].push_back(r.text(column));
    return out;
  };
  EXPECT_EQ(by_url(one.rows), by_url(two.rows));
  EXPECT_EQ(std::count_if(
                two.rows.begin(), two.rows.end(),
                [](const Row& r) { return r.text("ocr_text")->find("worker words") != std::string::npos; }),
            5);
  EXPECT_EQ(one.files.size(), 5u);
  EXPECT_EQ(one.files.count("same.example.2024-05-01T09:30:05Z_dedup.webp"), 1u);
  EXPECT_EQ(one.files, two.files) << "the same archives, byte for byte";
  EXPECT_EQ(one.errors.size(), 2u);
  EXPECT_EQ(one.errors, two.errors);
  // Ids follow the order in which the pass met the records, with workers as with one.
  for (const Run* r : {&one, &two}) {
    std::vector<std::string> stored_order, listed_order;
    for (const Row& row : r->rows) stored_order.push_back(*row.text("url"));
    for (const auto& name : r->listing)
      if (name != "bad.txt") listed_order.push_back(url_of[name]);
    EXPECT_EQ(stored_order, listed_order);
  }
}

// A search on its own connection answers in the middle of a backlog, while workers read
// screenshots, and finds each row as soon as it is stored.
TEST_F(IndexerTest, SearchesAnswerWhileABacklogIsIndexed) {
  settings.index_workers = 2;
  for (int i = 0; i < 4; ++i) {
    const std::string stem = "s" + std::to_string(i);
    add_record(stem, fixtures::page_record("https://s" + std::to_string(i) + ".example/",
                                           std::string(DAY) + "/" + stem, "2024-05-01T10:00:00Z", "t",
                                           "lantern " + stem));
    add_screenshot(stem, "Searching " + stem);
  }
  std::mutex mutex;
  std::condition_variable changed;
  int stored = 0, found = 0, searches = 0;
  bool done = false;
  std::thread searcher([&] {
    DatabaseManager reader(settings.database_path, nullptr, DatabaseManager::Open::EXISTING);
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
      // The first row is stored and its insert step waits for this search to find it.
      changed.wait(lock, [&] { return done || (stored > 0 && found == 0); });
      if (done) break;
      lock.unlock();
      auto hits = reader.query_snapshots("lantern", "2024-01-01 00:00:00", "2024-12-31 23:59:59");
      lock.lock();
      ++searches;
      if (hits && hits->size() == 1) found = 1;
      changed.notify_all();
    }
  });
  bool answered = true;
  indexer->set_step_hook([&](std::string_view step) {
    if (step != "insert") return;
    std::unique_lock<std::mutex> lock(mutex);
    if (++stored != 1) return;
    changed.notify_all();
    // Generous: a search takes milliseconds; only a search blocked by the pass waits this long.
    answered = changed.wait_for(lock, std::chrono::seconds(60), [&] { return found == 1; });
  });
  EXPECT_EQ(indexer->run_pass(), 4);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  searcher.join();
  EXPECT_TRUE(answered) << "no search answered in the middle of the pass (" << searches << " tried)";
  EXPECT_EQ(stored, 4);
}

TEST_F(IndexerTest, MissingModelFolderKeepsRecordsAndIsReportedOnce) {
  const std::string real_tessdata = settings.tessdata_prefix;
  settings.tessdata_prefix = (dir.path() / "no-tessdata").string();
  add_record(
      "m", fixtures::page_record("https://m.example/", std::string(DAY) + "/m", "2024-05-01T10:00:00Z", "t"));
  add_screenshot("m", "Model missing");
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_EQ(count_lines_starting("error|[INDEXER] cannot create the OCR engine: "), 1);
  EXPECT_EQ(count_lines_starting("error|"), 1);
  EXPECT_TRUE(fs::exists(appdata / DAY / "m.txt"));
  EXPECT_TRUE(fs::exists(appdata / DAY / "m.png"));

  settings.tessdata_prefix = real_tessdata;
  EXPECT_EQ(indexer->run_pass(), 1);
  EXPECT_NE(row_by_url("https://m.example/")->text("ocr_text")->find("model missing"), std::string::npos);
}

TEST_F(IndexerTest, UnlistableAppDataFolderIsLoggedAndRetried) {
  fs::remove_all(appdata);
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_EQ(count_lines_starting("error|[INDEXER] cannot list the AppData folder "), 1);
  fs::create_directories(appdata / DAY);
  add_record("late", fixtures::page_record("https://late.example/", std::string(DAY) + "/late",
                                           "2024-05-01T10:00:00Z", "t"));
  db = std::make_unique<DatabaseManager>(settings.database_path, log);
  indexer = std::make_unique<Indexer>(settings, *db, log);
  EXPECT_EQ(indexer->run_pass(), 1);
}

TEST_F(IndexerTest, ThreadBodyRunsPassesUntilStopped) {
  add_record("t", fixtures::page_record("https://thread.example/", std::string(DAY) + "/t",
                                        "2024-05-01T10:00:00Z", "t"));
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(log);
  std::atomic<bool> stop{false};
  std::thread body([&] { ::indexer(settings, &stop); });
  lumaret::testing::eventually([&] { return !fs::exists(appdata / DAY / "t.txt"); }, std::chrono::minutes(2));
  stop = true;
  body.join();
  spdlog::set_default_logger(previous);
  EXPECT_FALSE(fs::exists(appdata / DAY / "t.txt"));
  EXPECT_EQ(count_lines("info|indexer thread started"), 1);
  EXPECT_TRUE(row_by_url("https://thread.example/"));
}

// --- The archive's files changing under a running indexer ---

std::int64_t count_rows_in(const fs::path& database) {
  DatabaseManager other(database.string(), nullptr, DatabaseManager::Open::EXISTING);
  return other.connected() ? other.count_snapshots().value_or(-1) : -1;
}

// The file at the database's name is the one that must hold every stored row: a replaced or
// deleted file is noticed before the next pass, and a backup of the main file alone is
// never far behind.
TEST_F(IndexerTest, DatabaseReplacedOrDeletedGetsEveryLaterRow) {
  const fs::path database = settings.database_path;
  auto add = [&](const std::string& stem) {
    add_record(stem, fixtures::page_record("https://" + stem + ".example/", std::string(DAY) + "/" + stem,
                                           "2024-05-01T10:00:00Z", "t", "words of " + stem));
  };
  add("first");
  ASSERT_EQ(indexer->run_pass(), 1);

  // A backup restored: another file (with two rows of its own) moved over the name.
  const fs::path restored = dir.path() / "restored.sqlite";
  {
    DatabaseManager backup(restored.string(), log);
    Snapshot s{"2024-04-01 10:00:00", "https://old.example/", "old.example", "20240401/old", "Old", "", ""};
    ASSERT_TRUE(backup.insert_snapshot(s));
    ASSERT_TRUE(backup.insert_snapshot(s));
  }
  fs::rename(restored, database);
  add("second");
  EXPECT_EQ(indexer->run_pass(), 1);
  EXPECT_FALSE(fs::exists(appdata / DAY / "second.txt"));
  EXPECT_EQ(count_rows_in(database), 3) << "the row went into the file that was replaced";
  EXPECT_EQ(count_lines_starting("warning|The database file " + database.string() + " was replaced"), 1);

  // Deleted with its side files: an error in the log, and the next record is not lost.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
  add("third");
  EXPECT_EQ(indexer->run_pass(), 1);
  EXPECT_EQ(
      count_lines("error|[INDEXER] the archive database " + database.string() +
                  " was deleted while the server ran; its 3 snapshots are gone and a new, empty database is "
                  "started"),
      1);
  EXPECT_EQ(count_rows_in(database), 1);
  EXPECT_FALSE(fs::exists(appdata / DAY / "third.txt"));
}

// A pass that stores rows copies them into the main file, and an idle pass empties the log:
// deleting the log, or copying the main file alone, loses nothing.
TEST_F(IndexerTest, MainFileKeepsUpAndADeletedLogLosesNothing) {
  const fs::path database = settings.database_path, wal = database.string() + "-wal";
  for (int i = 0; i < 30; ++i) {
    const std::string stem = "w" + std::to_string(i);
    add_record(stem, fixtures::page_record("https://" + stem + ".example/", std::string(DAY) + "/" + stem,
                                           "2024-05-01T10:00:00Z", "t", std::string(3000, 'x') + stem));
  }
  ASSERT_EQ(indexer->run_pass(), 30);
  // A copy of the main file alone, as a backup tool takes it.
  fs::copy_file(database, dir.path() / "copy.sqlite");
  EXPECT_EQ(count_rows_in(dir.path() / "copy.sqlite"), 30);
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_EQ(fs::file_size(wal), 0u) << "the idle pass leaves the log empty";

  add_record("late", fixtures::page_record("https://late.example/", std::string(DAY) + "/late",
                                           "2024-05-01T10:00:00Z", "t", "late words"));
  fs::remove(wal);
  ASSERT_EQ(indexer->run_pass(), 1);
  fs::remove(wal);  // deleted again, with the late row in it
  EXPECT_EQ(indexer->run_pass(), 0);
  EXPECT_EQ(count_lines_starting("warning|The write-ahead log of " + database.string() + " was deleted"), 2);
  fs::remove(dir.path() / "copy.sqlite");
  fs::copy_file(database, dir.path() / "copy.sqlite");
  EXPECT_EQ(count_rows_in(dir.path() / "copy.sqlite"), 31);
  EXPECT_EQ(count_rows_in(database), 31);
}

// The log deleted while records are stored (found by bench/faults/fault_suite): the row
// stored through the deleted log reaches the main file when the log is folded, so its record
// must not be stored a second time; the records after it go into the file that is there.
TEST_F(IndexerTest, LogDeletedWhileStoringGivesEachRecordOneRow) {
  const fs::path database = settings.database_path, wal = database.string() + "-wal";
  // Deleted just before a row is stored, and just after the first record's row was stored.
  for (const std::string step : {"row-id", "insert"}) {
    SCOPED_TRACE(step);
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
      const std::string stem = step + std::to_string(i);
      urls.push_back("https://" + stem + ".example/");
      add_record(stem, fixtures::page_record(urls.back(), std::string(DAY) + "/" + stem,
                                             "2024-05-01T10:00:00Z", "t", "words of " + stem));
    }
    bool deleted = false;
    indexer->set_step_hook([&](std::string_view at) {
      if (!deleted && at == step) deleted = fs::remove(wal);
    });
    for (int pass = 0; pass < 4 && !files_in(appdata / DAY, ".txt").empty(); ++pass) indexer->run_pass();
    indexer->set_step_hook(nullptr);
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(files_in(appdata / DAY, ".txt").empty());
    for (const std::string& url : urls) {
      auto outcome = RawSql::run(*db, "SELECT COUNT(*) FROM snapshots WHERE url = ?", {DbValue{url}});
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(std::get<std::int64_t>(std::get<Rows>(*outcome).front()[0]), 1) << url;
    }
  }
  EXPECT_EQ(count_rows_in(database), 6);
}

// A folder of the user's linked into AppData is no day folder, and a linked record or
// screenshot is never read through its link: nothing outside AppData is indexed or deleted.
TEST_F(IndexerTest, LinkedFoldersAndFilesOutsideAppDataAreLeftAlone) {
  const fs::path notes = dir.path() / "notes";
  fs::create_directories(notes);
  fixtures::write_file(
      notes / "diary.txt",
      fixtures::page_record("https://diary.example/", "x/diary", "2024-05-01T10:00:00Z", "Diary", "private"));
  fixtures::render_text_png(notes / "diary.png", "Private picture", 300, 80);
  fixtures::render_text_png(notes / "linked.png", "Linked picture", 300, 80);
  fs::create_directory_symlink(notes, appdata / "notes");
  fs::create_directory_symlink(notes, appdata / DAY / "inner");
  // In a real day folder: a record and a screenshot that are links to the user's files.
  fs::create_symlink(notes / "diary.txt", appdata / DAY / "linked.txt");
  add_record("own", fixtures::page_record("https://own.example/", std::string(DAY) + "/own",
                                          "2024-05-01T10:00:00Z", "t"));
  fs::create_symlink(notes / "linked.png", appdata / DAY / "own.png");

  indexer->run_pass();
  EXPECT_EQ(std::vector<std::string>({"diary.png", "diary.txt", "linked.png"}), files_in(notes, ""));
  EXPECT_FALSE(row_by_url("https://diary.example/"));
  EXPECT_TRUE(fs::is_symlink(appdata / "notes"));
  for (const auto& r : rows()) EXPECT_EQ(r.text("ocr_text")->find("picture"), std::string::npos);
}

// Long host names are cut in the archive's file name (recognisable, distinct), never in the
// row, and the page is stored.
TEST_F(IndexerTest, LongHostNamesGetShortenedArchiveNames) {
  const std::string label(60, 'l');
  const std::string host_a = label + "." + label + "." + label + "." + label + ".example";
  const std::string host_b = label + "." + label + "." + label + "." + label + ".example.org";
  const std::string host_c(10 * 1024 * 1024, 'c');
  const std::vector<std::pair<std::string, std::string>> records = {
      {"a", host_a}, {"b", host_b}, {"c", host_c}};
  for (const auto& [stem, host] : records) {
    add_record(stem,
               fixtures::page_record("https://" + host + "/page", std::string(DAY) + "/2024-05-01T10:00:00Z",
                                     "2024-05-01T10:00:00Z", "t"));
    add_screenshot(stem, "Long host");
  }
  EXPECT_EQ(indexer->run_pass(), 3);
  EXPECT_EQ(count_lines_starting("error|"), 0);
  std::set<std::string> archives;
  for (const auto& [stem, host] : records) {
    auto r = row_by_url("https://" + host + "/page");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->text("domain"), host);
    const fs::path archive = appdata / (*r->text("filename") + ".webp");
    EXPECT_TRUE(fs::is_regular_file(archive)) << archive;
    EXPECT_LE(("." + archive.filename().string() + ".part").size(), 255u);
    EXPECT_EQ(archive.filename().string().rfind(host.substr(0, 100), 0), 0u) << archive;
    EXPECT_NE(archive.filename().string().find(".2024-05-01T10:00:00Z"), std::string::npos) << archive;
    archives.insert(archive.filename().string());
  }
  EXPECT_EQ(archives.size(), 3u);
  EXPECT_EQ(files_in(appdata / DAY, ".txt").size(), 0u);
}

// Runs `body` in a child process as an unprivileged user when the test runs as root (file
// modes mean nothing to root), owning the test's folder; returns the child's exit status.
int as_unprivileged_user(const fs::path& folder, const std::function<int()>& body) {
  constexpr uid_t NOBODY = 65534;
  if (geteuid() == 0)
    for (const auto& e : fs::recursive_directory_iterator(folder)) lchown(e.path().c_str(), NOBODY, NOBODY);
  if (geteuid() == 0) chown(folder.c_str(), NOBODY, NOBODY);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Failures that are the machine's or the file's permissions, not the record's content:
// the record and its screenshot stay, the reason is logged once, and once the cause is
// gone the same running indexer stores them. A read-only database included.
TEST_F(IndexerTest, PermissionEpisodesKeepRecordsAndPassByThemselves) {
  indexer.reset();
  db.reset();
  const fs::path log_file = dir.path() / "indexer.log";
  const fs::path database = settings.database_path;
  add_record("shot", fixtures::page_record("https://shot.example/", std::string(DAY) + "/shot",
                                           "2024-05-01T10:00:00Z", "t", "shot text"));
  add_screenshot("shot", "Unreadable for now");
  { DatabaseManager create(database.string(), log); }
  fs::permissions(appdata / DAY / "shot.png", fs::perms::none);
  fs::permissions(database, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(database.string() + suffix);

  const int status = as_unprivileged_user(dir.path(), [&] {
    auto file_log = spdlog::basic_logger_mt("permissions", log_file.string());
    file_log->set_pattern("%l|%v");
    file_log->flush_on(spdlog::level::debug);
    DatabaseManager child_db(database.string(), file_log);
    Indexer child(settings, child_db, file_log);
    if (child.run_pass() != 0 || child.run_pass() != 0) return 1;
    // The screenshot becomes readable: now the database's read-only file stops the record.
    fs::permissions(appdata / DAY / "shot.png", fs::perms::owner_read | fs::perms::owner_write);
    if (child.run_pass() != 0 || child.run_pass() != 0) return 2;
    fs::permissions(database, fs::perms::owner_read | fs::perms::owner_write);
    if (child.run_pass() != 1) return 3;
    return 0;
  });
  std::vector<std::string> lines;
  {
    std::istringstream in(fixtures::read_file(log_file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(status, 0) << all;
  auto count_prefix = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count_prefix("error|[INDEXER] " + std::string(DAY) +
                         "/shot.txt is kept for a later pass: cannot open "),
            1)
      << all;
  EXPECT_EQ(
      count_prefix("error|[INDEXER] cannot store page records in the archive database: attempt to write a "
                   "readonly database"),
      1)
      << all;
  EXPECT_EQ(count_prefix("error|An error occurred"), 0) << all;
  EXPECT_EQ(count_prefix("info|[INDEXER] the archive database stores page records again"), 1) << all;
  open();
  auto r = row_by_url("https://shot.example/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->text("ocr_text")->find("unreadable for now"), std::string::npos);
  EXPECT_EQ(files_in(appdata / DAY, ""), std::vector<std::string>{"shot.example.shot.webp"});
}

}  // namespace

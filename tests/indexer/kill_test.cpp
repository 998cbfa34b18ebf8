// SIGKILL at random moments while a real indexer process works, then restarts: every page
// record ends as exactly one row and one archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "db/database.h"
#include "fixtures.h"
#include "support/raw_sql.h"

using namespace lumaret::server;

namespace fs = std::filesystem;

namespace {

constexpr const char* DAY = "20240501";
// How long a wait for the indexer may last before the test counts it as hung: far beyond
// what a machine busy with other builds needs.
constexpr auto HANG = std::chrono::minutes(10);

// Two screenshot readers whatever the machine, so that a backlog is always read in parallel.
// `hold` ("recognised 3", say) stops the readings at that step from the given one on.
pid_t start_runner(const fs::path& appdata, const fs::path& log, const std::string& hold_step = "",
                   int hold_from = 0) {
  const std::string tessdata = fixtures::tessdata_dir(), from = std::to_string(hold_from);
  pid_t pid = fork();
  if (pid == 0) {
    if (hold_step.empty())
      execl(INDEXER_RUNNER, INDEXER_RUNNER, appdata.c_str(), tessdata.c_str(), log.c_str(), "2",
            static_cast<char*>(nullptr));
    else
      execl(INDEXER_RUNNER, INDEXER_RUNNER, appdata.c_str(), tessdata.c_str(), log.c_str(), "2",
            hold_step.c_str(), from.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void kill_runner(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Changes whenever an entry of the folder is created, renamed or removed.
std::string folder_state(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool records_left(const fs::path& day) {
  for (const auto& e : fs::directory_iterator(day))
    if (e.path().extension() == ".txt") return true;
  return fs::exists(day.parent_path() / ".indexer-journal");
}

std::string stem_of(int i) {
  return "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
}

// Page records 0 .. count-1, with a screenshot unless `without_screenshot` says so.
std::set<int> make_records(const fs::path& day, int count,
                           const std::function<bool(int)>& without_screenshot) {
  fs::create_directories(day);
  std::set<int> with_screenshot;
  for (int i = 0; i < count; ++i) {
    const std::string stem = stem_of(i);
    fixtures::write_file(
        day / (stem + ".txt"),
        fixtures::page_record("https://kill" + std::to_string(i) + ".example/", std::string(DAY) + "/" + stem,
                              stem, "Page " + std::to_string(i), "text of page " + std::to_string(i)));
    if (without_screenshot(i)) continue;
    fixtures::render_text_png(day / (stem + ".png"), "Record number " + std::to_string(i), 700, 160);
    with_screenshot.insert(i);
  }
  return with_screenshot;
}

// Runs the indexer to the end and checks: one row per record, one archive per screenshot,
// nothing else left in the day folder.
void expect_each_record_once(const fs::path& appdata, int records, const std::set<int>& with_screenshot,
                             const std::string& context) {
  const fs::path day = appdata / DAY;
  const pid_t pid = start_runner(appdata, appdata.parent_path() / "finish.log");
  const auto deadline = std::chrono::steady_clock::now() + HANG;
  while (records_left(day) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill_runner(pid);
  ASSERT_FALSE(records_left(day)) << "the indexer did not finish";

  DatabaseManager db((appdata / "lumaret.sqlite").string());
  auto outcome = RawSql::run(db, "SELECT url, filename FROM snapshots");
  ASSERT_TRUE(outcome);
  const Rows rows = std::get<Rows>(*outcome);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(records)) << context;
  std::set<std::string> urls;
  for (const auto& r : rows) urls.insert(*r.text("url"));
  EXPECT_EQ(urls.size(), static_cast<std::size_t>(records));

  std::set<std::string> expected_files;
  for (int i : with_screenshot)
    expected_files.insert("kill" + std::to_string(i) + ".example." + stem_of(i) + ".webp");
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(day)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, expected_files);
  for (const auto& f : expected_files) EXPECT_EQ(fixtures::decode_webp_file(day / f).width, 700u) << f;
}

TEST(IndexerKill, RandomKillsNeverLoseOrRepeatAPage) {
  fixtures::TempDir dir;
  const fs::path appdata = dir.path() / "AppData", day = appdata / DAY, log = dir.path() / "runner.log";
  constexpr int records = 12;
  const std::set<int> with_screenshot = make_records(day, records, [](int i) { return i % 3 == 2; });

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Kills land while records are in progress: shortly after the day folder changed (an
  // archive appeared, a record went), when the next steps follow within milliseconds, or
  // at any moment of start-up or recognition.
  std::uniform_int_distribution<int> short_delay_ms(0, 40), long_delay_ms(0, 400);
  std::bernoulli_distribution after_a_change(0.8), short_delay(0.6);
  int kills = 0;
  for (; kills < 60 && records_left(day); ++kills) {
    const pid_t pid = start_runner(appdata, log);
    ASSERT_GT(pid, 0);
    if (after_a_change(rng)) {
      const std::string before = folder_state(day);
      for (int i = 0; i < 10000 && folder_state(day) == before; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(short_delay(rng) ? short_delay_ms(rng) : long_delay_ms(rng)));
    kill_runner(pid);
  }
  RecordProperty("kills", kills);
  std::cout << "killed the indexer " << kills << " times (seed " << seed << ")\n";
  // A last run to the end, however far the killed ones got.
  expect_each_record_once(appdata, records, with_screenshot, "after " + std::to_string(kills) + " kills");
}

// Killed while both workers are in the middle of a record (each holds its reading, done up
// to the step, in memory) and the records before them are stored: every record still ends
// as one row and one archive.
TEST(IndexerKill, KilledWhileTwoWorkersAreMidRecord) {
  for (const std::string step : {"decoded", "recognised", "encoded"}) {
    SCOPED_TRACE(step);
    fixtures::TempDir dir;
    const fs::path appdata = dir.path() / "AppData", day = appdata / DAY, log = dir.path() / "runner.log";
    constexpr int records = 6;
    const std::set<int> with_screenshot = make_records(day, records, [](int) { return false; });
    // Every reading holds, so each worker stops in its first record. Holding only later
    // readings is not certain to stop two: readings end in any order, and when the record
    // the indexer waits for is the one held, no further record is handed out.
    const pid_t pid = start_runner(appdata, log, step, 1);
    ASSERT_GT(pid, 0);
    auto held = [&] {
      std::ifstream in(log);
      int n = 0;
      for (std::string line; std::getline(in, line);)
        n += line.find("[RUNNER] holding at " + step) != std::string::npos;
      return n;
    };
    // Waits for the two workers' lines; the deadline only ends a test that would hang.
    const auto deadline = std::chrono::steady_clock::now() + HANG;
    while (held() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int holding = held();
    kill_runner(pid);
    ASSERT_EQ(holding, 2) << fixtures::read_file(log);
    expect_each_record_once(appdata, records, with_screenshot, "killed with both workers at " + step);
  }
}

}  // namespace

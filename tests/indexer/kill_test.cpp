// SIGKILL at random moments while a real indexer process works, then restarts: every page
// record ends as exactly one row and one archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "database.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* DAY = "20240501";

pid_t start_runner(const fs::path& appdata, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(INDEXER_RUNNER, INDEXER_RUNNER, appdata.c_str(), fixtures::tessdata_dir().c_str(), log.c_str(),
          static_cast<char*>(nullptr));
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

TEST(IndexerKill, RandomKillsNeverLoseOrRepeatAPage) {
  fixtures::TempDir dir;
  const fs::path appdata = dir.path() / "AppData", day = appdata / DAY, log = dir.path() / "runner.log";
  fs::create_directories(day);
  constexpr int records = 12;
  std::set<int> with_screenshot;
  for (int i = 0; i < records; ++i) {
    const std::string stem = "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
    fixtures::write_file(day / (stem + ".txt"),
                         fixtures::page_record("https://kill" + std::to_string(i) + ".example/",
                                               std::string(DAY) + "/" + stem, stem, "Page " + std::to_string(i),
                                               "text of page " + std::to_string(i)));
    if (i % 3 != 2) {
      fixtures::render_text_png(day / (stem + ".png"), "Record number " + std::to_string(i), 700, 160);
      with_screenshot.insert(i);
    }
  }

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
    std::this_thread::sleep_for(std::chrono::milliseconds(short_delay(rng) ? short_delay_ms(rng) : long_delay_ms(rng)));
    kill_runner(pid);
  }
  // A last run to the end, however far the killed ones got.
  const pid_t pid = start_runner(appdata, log);
  for (int i = 0; i < 3000 && records_left(day); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill_runner(pid);
  RecordProperty("kills", kills);
  std::cout << "killed the indexer " << kills << " times (seed " << seed << ")\n";
  ASSERT_FALSE(records_left(day)) << "the indexer did not finish";

  DatabaseManager db((appdata / "lumaret.sqlite").string());
  auto outcome = db.execute_query("SELECT url, filename FROM snapshots");
  ASSERT_TRUE(outcome);
  const Rows rows = std::get<Rows>(*outcome);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(records)) << "after " << kills << " kills";
  std::set<std::string> urls;
  for (const auto& r : rows) urls.insert(*r.text("url"));
  EXPECT_EQ(urls.size(), static_cast<std::size_t>(records));

  std::set<std::string> expected_files;
  for (int i : with_screenshot) {
    const std::string stem = "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
    expected_files.insert("kill" + std::to_string(i) + ".example." + stem + ".webp");
  }
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(day)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, expected_files);
  for (const auto& f : expected_files) EXPECT_EQ(fixtures::decode_webp_file(day / f).width, 700u) << f;
}

}  // namespace

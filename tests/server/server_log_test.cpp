#include "base/server_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/temp_folder.h"

using namespace lumaret::server;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ServerLogTest, RotatesBySizeKeepingWholeRecordsInTheirFormat) {
  lumaret::testing::TempFolder scratch("lumaret-server-log");
  const fs::path& folder = scratch.path();
  std::ofstream(folder / "server.log") << "2024-05-01 09:30:05,000 - from an earlier run\n";
  {
    auto log = open_server_log(folder.string(), 1000, 2);
    for (int i = 0; i < 100; ++i) log->info("[INDEXER] record number {} of the rotation test", i);
    spdlog::drop_all();
  }
  EXPECT_TRUE(fs::exists(folder / "server.1.log"));
  EXPECT_TRUE(fs::exists(folder / "server.2.log"));
  EXPECT_FALSE(fs::exists(folder / "server.3.log")) << "only two older files are kept";

  // Newest last: the records kept are the latest ones, whole and in order, without a gap.
  const std::regex form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - \[INDEXER\] record number (\d+) of the rotation test)");
  int expected = -1;
  for (const char* name : {"server.2.log", "server.1.log", "server.log"}) {
    SCOPED_TRACE(name);
    EXPECT_LE(fs::file_size(folder / name), 1000u);
    const std::vector<std::string> kept = lines(folder / name);
    ASSERT_FALSE(kept.empty());
    for (const std::string& line : kept) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, form)) << line;
      const int number = std::stoi(match[1]);
      if (expected >= 0) {
        EXPECT_EQ(number, expected);
      }
      expected = number + 1;
    }
  }
  EXPECT_EQ(expected, 100);
}

}  // namespace

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each record of a log written over a rotation, and whether a deletion of one capture of
// gone.example, a long address and the whole site example.org leaves it.
TEST(ServerLogTest, ScrubRemovesEveryRecordOfTheDeletedAndTheQueriesThatFoundThem) {
  lumaret::testing::TempFolder scratch("lumaret-server-log");
  const fs::path& folder = scratch.path();
  const std::string long_url = "https://long.example/" + std::string(300, 'p');
  const std::string pad = "\n               ";
  struct Line {
    const char* file;
    std::string message;
    bool kept;
  };
  const std::vector<Line> table = {
      {"server.1.log", "Got query request: " + pad + "query: coffee, sort: SortOption.RELEVANCE, " + pad,
       false},
      {"server.1.log",
       "results to render: [{'url': 'https://gone.example/a', 'title': 'Secret title', 'screenshot': "
       "'screenshots/20240501/gone.example.2024-05-01T10-00-00Z.webp'}, {'url': 'https://kept.example/'}]",
       false},
      {"server.1.log", "Got query request: " + pad + "query: tea, sort: SortOption.LATEST, " + pad, true},
      {"server.1.log", "results to render: [{'url': 'https://kept.example/', 'title': 'Tea'}]", true},
      {"server.log",
       "127.0.0.1 \"GET /screenshots/20240501/gone.example.2024-05-01T10-00-00Z_dedup2.webp HTTP/1.1\" 200",
       false},
      {"server.log",
       "Got query request: " + pad + "query: siteexampleorg, sort: SortOption.RELEVANCE, " + pad, false},
      {"server.log", "results to render: []", true},
      {"server.log",
       "An error occurred while processing file 20240501/News.Example.org.2024-05-01T10-00-00Z: no text",
       false},
      {"server.log", "results to render: [{'url': '" + log_excerpt(long_url) + "'}]", false},
      {"server.log",
       "results to render: [{'url': 'https://badexample.org/', 'domain': 'example.org.kept.test'}]", true},
      {"server.log", "127.0.0.1 \"GET /privacy HTTP/1.1\" 200", true},
  };
  std::string expected_kept;
  for (const Line& line : table) {
    const std::string record = "2024-05-01 09:30:05,000 - " + line.message + "\n";
    std::ofstream(folder / line.file, std::ios::app) << record;
    if (line.kept) expected_kept += record;
  }

  LogTraces traces;
  traces.add_file("20240501/gone.example.2024-05-01T10-00-00Z");
  traces.add_url("https://gone.example/a");
  traces.add_url(long_url);
  traces.hosts.push_back("example.org");
  {
    // The open log waits for the scrub and then appends to the rewritten file.
    auto log = open_server_log(folder.string(), 1 << 20, 2);
    EXPECT_EQ(scrub_server_log(folder.string(), traces), 6u);
    log->info("after the scrub");
    spdlog::drop_all();
  }
  const std::string after = read_all(folder / "server.1.log") + read_all(folder / "server.log");
  ASSERT_TRUE(after.ends_with(" - after the scrub\n")) << after;
  EXPECT_EQ(after.substr(0, expected_kept.size()), expected_kept);
  EXPECT_TRUE(std::regex_match(after.substr(expected_kept.size()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - after the scrub\n)")))
      << after;
  for (const char* secret :
       {"gone.example", "Secret", "siteexampleorg", "coffee", "long.example", "News.Example"})
    EXPECT_EQ(after.find(secret), std::string::npos) << secret << "\n" << after;
  EXPECT_EQ(fs::status(folder / "server.1.log").permissions() & fs::perms::group_read, fs::perms::none);
}

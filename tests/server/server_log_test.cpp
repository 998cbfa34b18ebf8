#include "base/server_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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

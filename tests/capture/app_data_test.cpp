#include "capture/app_data.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture_test_support.h"
#include "platform/posix/local_file_manager.h"

namespace lumaret::testing {
namespace {

using platform::LogLevel;
using platform::sim::parseUTCTimestamp;

using AppDataTest = CaptureTest;

TEST_F(AppDataTest, TimeZoneExample) {
  // Two hours ahead of UTC; the pass starts at 00:29 local on 2 May, the page at 00:30.
  desktop.setTimeZone("Etc/GMT-2");
  desktop.setNow(*parseUTCTimestamp("2024-05-01T22:29:00Z"));
  std::string dateText = makeDateText(platform::now());
  desktop.advance(std::chrono::seconds(60));
  std::string stem = archiveTimestamp();
  PagePaths paths = makePagePaths(appData() / dateText, dateText, stem);
  EXPECT_EQ(dateText, "20240502");
  EXPECT_EQ(stem, "2024-05-01T22:30:00Z");
  EXPECT_EQ(paths.screenshotFile, appData() / "20240502" / "2024-05-01T22:30:00Z.png");
  EXPECT_EQ(paths.pageRecord, appData() / "20240502" / "2024-05-01T22:30:00Z.txt");
  EXPECT_EQ(paths.screenshotId, "20240502/2024-05-01T22:30:00Z");
}

TEST_F(AppDataTest, DateTextsUseGregorianAsciiDigitsInEveryLocale) {
  desktop.setNow(*parseUTCTimestamp("2024-05-01T09:30:05Z"));
  for (const char* locale :
       {"en_US", "fa_IR", "th_TH", "ar_EG", "ja_JP@calendar=japanese", "he_IL@calendar=hebrew"}) {
    desktop.setLocale(locale);
    EXPECT_EQ(makeDateText(platform::now()), "20240501") << locale;
    EXPECT_EQ(archiveTimestamp(), "2024-05-01T09:30:05Z") << locale;
  }
  // The user's own formatter does follow the locale: the pinning is what keeps them apart.
  desktop.setLocale("fa_IR");
  platform::DateFormatter userFormatter;
  userFormatter.setDateFormat("yyyyMMdd");
  EXPECT_NE(userFormatter.stringFromDate(platform::now()), "20240501");
}

TEST_F(AppDataTest, ArchiveTimestampIsUtcWholeSeconds) {
  desktop.setTimeZone("America/Los_Angeles");
  desktop.setNow(*parseUTCTimestamp("2024-12-31T23:59:59Z") + std::chrono::milliseconds(999));
  EXPECT_EQ(archiveTimestamp(), "2024-12-31T23:59:59Z");
  EXPECT_EQ(makeDateText(platform::now()), "20241231");
}

TEST_F(AppDataTest, PagesWithinOneSecondGetDistinctStems) {
  // The count lives for the whole process: a page of another second first, so that what an
  // earlier test (or an earlier run of this one) archived in 09:30:05 does not count here.
  uniquePageStem("2024-05-01T09:30:04Z");
  std::string first = uniquePageStem("2024-05-01T09:30:05Z");
  EXPECT_EQ(first, "2024-05-01T09:30:05Z");
  EXPECT_EQ(uniquePageStem("2024-05-01T09:30:05Z"), "2024-05-01T09:30:05Z-2");
  EXPECT_EQ(uniquePageStem("2024-05-01T09:30:05Z"), "2024-05-01T09:30:05Z-3");
  EXPECT_EQ(uniquePageStem("2024-05-01T09:30:06Z"), "2024-05-01T09:30:06Z");
  // The stem after the last "/" of the screenshot id is what the reader names archives by.
  PagePaths paths = makePagePaths("/d/20240501", "20240501", "2024-05-01T09:30:06Z-2");
  EXPECT_EQ(paths.screenshotId, "20240501/2024-05-01T09:30:06Z-2");
  EXPECT_EQ(paths.pageRecord, "/d/20240501/2024-05-01T09:30:06Z-2.txt");
}

TEST_F(AppDataTest, CreateDayFolderCreatesReportsAndFails) {
  std::filesystem::create_directories(appData());
  std::string day = (appData() / "20240501").string();

  EXPECT_EQ(createDayFolder(appData().string(), "20240501"), appData() / "20240501");
  EXPECT_TRUE(std::filesystem::is_directory(day));
  EXPECT_TRUE(logged("Capturer", LogLevel::Default, "Successfully created directory " + day));

  std::ofstream(appData() / "20240501" / "keep.txt") << "x";
  EXPECT_EQ(createDayFolder(appData().string(), "20240501"), appData() / "20240501");
  EXPECT_TRUE(logged("Capturer", LogLevel::Default, day + " already exists"));
  EXPECT_TRUE(std::filesystem::exists(appData() / "20240501" / "keep.txt"));

  // Intermediate folders are created too.
  EXPECT_EQ(createDayFolder((support.path() / "x" / "y").string(), "20240502"),
            support.path() / "x/y/20240502");
  EXPECT_TRUE(std::filesystem::is_directory(support.path() / "x/y/20240502"));

  desktop.makeUnwritable(appData());
  EXPECT_EQ(createDayFolder(appData().string(), "20240503"), std::nullopt);
  EXPECT_TRUE(logged("Capturer", LogLevel::Error, "Error creating directory: Permission denied"));
  EXPECT_FALSE(std::filesystem::exists(appData() / "20240503"));
}

TEST_F(AppDataTest, AppDataFolderFollowsTheApplicationSupportFolder) {
  auto folder = getAppDataFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, support.path() / "lumaret" / "AppData");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  // Called again on an existing folder: still fine, nothing logged.
  EXPECT_EQ(getAppDataFolder(), folder);
  EXPECT_TRUE(messages("Utils").empty());
}

TEST(LocalFileManagerTest, ApplicationSupportIsXdgDataHome) {
  TempFolder scratch;
  platform::LocalFileManager files;
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string savedValue = saved ? saved : "";
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
  auto folder = files.urlForDirectory(platform::SearchPathDirectory::applicationSupportDirectory,
                                      platform::SearchPathDomainMask::userDomainMask, true);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, scratch.path() / "data");
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "data"));
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", scratch.path().c_str(), 1);
  folder = files.urlForDirectory(platform::SearchPathDirectory::applicationSupportDirectory,
                                 platform::SearchPathDomainMask::userDomainMask, false);
  EXPECT_EQ(*folder, scratch.path() / ".local" / "share");
  if (saved)
    ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace lumaret::testing

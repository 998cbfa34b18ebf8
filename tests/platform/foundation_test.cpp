#include "platform/foundation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/posix/local_file_manager.h"
#include "support/temp_folder.h"

namespace lumaret::platform {
namespace {

class LocalFileManagerContractTest : public ::testing::Test {
 protected:
  static std::string read(const Path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }

  lumaret::testing::TempFolder scratch{"lumaret-files"};
  Path root = scratch.path();
  LocalFileManager files;
};

TEST_F(LocalFileManagerContractTest, CreateDirectory) {
  EXPECT_TRUE(files.createDirectory(root / "a/b/c", true).has_value());
  EXPECT_TRUE(files.createDirectory(root / "a/b/c", true).has_value());  // already there
  EXPECT_FALSE(files.createDirectory(root / "a/b/c", false).has_value());
  EXPECT_FALSE(files.createDirectory(root / "x/y", false).has_value());  // no intermediates
  std::ofstream(root / "file") << "x";
  Status blocked = files.createDirectory(root / "file", true);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().domain, "NSPOSIXErrorDomain");
  EXPECT_FALSE(files.createDirectory(root / "file" / "below", true).has_value());
  EXPECT_TRUE(files.fileExistsAtPath((root / "file").string()));
  EXPECT_TRUE(files.fileExistsAtPath((root / "a").string()));
  EXPECT_FALSE(files.fileExistsAtPath((root / "none").string()));
}

TEST_F(LocalFileManagerContractTest, WritesReplaceAndHandlesAppend) {
  Path file = root / "2024-05-01T09:30:05Z.txt";
  EXPECT_TRUE(files.writeData(Data{'a', 'b', 'c'}, file).has_value());
  EXPECT_TRUE(files.writeData(Data{'d'}, file).has_value());
  EXPECT_EQ(read(file), "d");
  EXPECT_FALSE(files.writeData(Data{'d'}, root / "none" / "x").has_value());

  EXPECT_TRUE(files.createFileAtPath(file.string(), nullptr));
  EXPECT_EQ(read(file), "");
  auto handle = files.fileHandleForWritingAtPath(file.string());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->seekToEndOfFile(), 0u);
  EXPECT_TRUE(handle->writeData("line\n").has_value());
  handle->closeFile();
  handle = files.fileHandleForWritingAtPath(file.string());
  EXPECT_EQ(handle->seekToEndOfFile(), 5u);
  EXPECT_TRUE(handle->writeData("more").has_value());
  handle.reset();
  EXPECT_EQ(read(file), "line\nmore");

  EXPECT_FALSE(files.fileHandleForWritingAtPath((root / "missing.txt").string()));
  EXPECT_FALSE(files.createFileAtPath((root / "none" / "x").string(), nullptr));
}

TEST(DateFormatterTest, PatternZoneAndLocale) {
  struct Settings final : UserLocale {
    std::string timeZoneIdentifier() override { return "Asia/Kolkata"; }
    std::string localeIdentifier() override { return "ar_EG"; }
  } settings;
  Platform platform;
  platform.userLocale = &settings;
  InstalledPlatform installed(platform);
  Date date = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(20);  // 20:00 UTC
  DateFormatter formatter;
  formatter.setDateFormat("yyyy-MM-dd HH:mm");
  formatter.setLocale(Locale::posix());
  EXPECT_EQ(formatter.stringFromDate(date), "2024-05-02 01:30");  // the user's zone, +05:30
  formatter.setTimeZone(*TimeZone::withIdentifier("UTC"));
  EXPECT_EQ(formatter.stringFromDate(date), "2024-05-01 20:00");
  EXPECT_FALSE(TimeZone::withIdentifier("Nowhere/Special"));
}

}  // namespace
}  // namespace lumaret::platform

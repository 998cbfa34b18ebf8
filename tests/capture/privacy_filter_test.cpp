// What the capture pass never captures: private windows, excluded applications and sites,
// every pass while the disk is below its floor; the settings file as the server writes it
// (its reading and the site rule have their own tests with the common code).
#include "capture/privacy_filter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "../support/small_disk.h"
#include "capture/archiver.h"
#include "capture_test_support.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_shell.h"
#include "support/small_disk.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::sim::makeWindow;
using testing::CaptureTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kChromePid;
using testing::kFirefoxPid;

class PrivacyPassTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    platform::Platform withShell = desktop.platform();
    shell.addTo(withShell);
    installedShell.emplace(withShell);
    privacyFilter() = PrivacyFilter{};
  }
  void TearDown() override {
    installedShell.reset();
    privacyFilter() = PrivacyFilter{};
    CaptureTest::TearDown();
  }

  // Written as the server writes it: a new file renamed over the old one.
  void writeSettings(const std::string& json) {
    fs::create_directories(appData());
    const fs::path part = appData() / "privacy.json.tmp";
    std::ofstream(part) << json;
    fs::rename(part, appData() / "privacy.json");
  }

  platform::sim::SimShell shell{desktop};
  std::optional<platform::InstalledPlatform> installedShell;
};

TEST_F(PrivacyPassTest, PrivateWindowsAreSkippedWithoutRecordOrTitleInTheLog) {
  platform::sim::SimWindow secret = makeWindow(1, kChromePid, "Diagnosis results");
  secret.isPrivate = true;
  desktop.addWindow(secret);  // in front, focused
  desktop.addWindow(makeWindow(2, kChromePid, "Recipes"));
  // Scene files mark them the same way.
  EXPECT_FALSE(
      platform::sim::loadScene(desktop, R"({"windows": [{"number": 3, "private": "yes"}]})", support.path()));
  ASSERT_TRUE(platform::sim::loadScene(
      desktop, R"({"windows": [{"number": 3, "pid": 503, "title": "Bank statement", "private": true}]})",
      support.path()));

  capturePass();
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(2, 2));
  EXPECT_THAT(recordNumbers(), ElementsAre(2));
  EXPECT_EQ(countMessages("Private window skipped, won't archive!"), 4);
  for (const auto& record : desktop.log().records()) {
    EXPECT_EQ(record.message.find("Diagnosis"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("Bank"), std::string::npos) << record.message;
  }
}

TEST_F(PrivacyPassTest, SettingsEditsReachTheNextPassAndABrokenFileKeepsTheLastGoodOnes) {
  desktop.addWindow(makeWindow(1, kChromePid, "Chrome page"));
  desktop.addWindow(makeWindow(2, kFirefoxPid, "Firefox page"));
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 2));

  clearCalls();
  writeSettings(R"({"version": 1, "excludedApps": ["FireFox"]})");
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1));
  EXPECT_EQ(countMessages("Excluded application Firefox skipped, won't archive!"), 1);

  // Broken: the exclusions stay, said once.
  clearCalls();
  writeSettings(R"({"excludedApps": ["firefox")");
  capturePass();
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 1));
  EXPECT_EQ(countMessages("Privacy settings unreadable (not valid JSON): keeping the last good ones"), 1);
  EXPECT_TRUE(logged("Capturer", LogLevel::Error,
                     "Privacy settings unreadable (not valid JSON): keeping the last good ones"));

  clearCalls();
  writeSettings(R"({"excludedApps": ["Google Chrome"]})");
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(2));
  EXPECT_EQ(countMessages("Privacy settings readable again"), 1);

  // Gone: the defaults, which exclude nothing.
  clearCalls();
  fs::remove(appData() / "privacy.json");
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 2));
}

TEST_F(PrivacyPassTest, ABrokenFileWithNoGoodCopyCapturesNothingUntilItIsReadable) {
  desktop.addWindow(makeWindow(1, kChromePid, "Chrome page"));
  writeSettings(R"({"excludedSites": 7})");
  capturePass();
  capturePass();
  EXPECT_THAT(archivedNumbers(), IsEmpty());
  EXPECT_EQ(countMessages(
                "Privacy settings unreadable (excludedSites is not a list): capture paused until they are"),
            1);
  writeSettings(R"({"excludedSites": ["example.org"]})");
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1));
}

// A settings file that is no regular file, or too large, is refused before it is read (a FIFO
// would hold the capture pass until someone wrote to it; a link may lead anywhere), as the
// server refuses it.
TEST_F(PrivacyPassTest, AHostileSettingsFileIsRefusedBeforeItIsRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); },
       "the file is not a regular file"},
      {"a link to good settings",
       [](const fs::path& p) {
         std::ofstream(p.parent_path() / "elsewhere.json") << R"({"excludedSites": []})";
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
       },
       "the file is a symbolic link"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "the file is not a regular file"},
      {"valid JSON above 1 MiB",
       [](const fs::path& p) { std::ofstream(p) << "{" << std::string(1024 * 1024, ' ') << "}"; },
       "the file is larger than 1024 KiB"},
  };
  desktop.addWindow(makeWindow(1, kChromePid, "Chrome page"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    privacyFilter() = PrivacyFilter{};
    clearCalls();
    fs::create_directories(appData());
    const fs::path file = appData() / "privacy.json";
    c.make(file);
    const std::string said =
        std::string("Privacy settings unreadable (") + c.problem + "): capture paused until they are";
    const int before = countMessages(said);
    capturePass();
    EXPECT_THAT(archivedNumbers(), IsEmpty());
    EXPECT_EQ(countMessages(said) - before, 1);
    fs::remove(file);
    capturePass();
    EXPECT_THAT(archivedNumbers(), ElementsAre(1));
  }
}

TEST_F(PrivacyPassTest, DiskBelowItsFloorPausesCaptureWithOneAlertPerEpisode) {
  desktop.addWindow(makeWindow(1, kChromePid, "Chrome page"));
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  auto space = [&](std::uint64_t freeBytes) {
    desktop.setFileSystemSpace(support.path(), platform::FileSystemAttributes{500 * kGiB, freeBytes});
  };
  space(kGiB - 1);  // 1 GiB is the floor of a 500 GiB disk
  capturePass();
  capturePass();
  desktop.runMainQueue();
  EXPECT_THAT(archivedNumbers(), IsEmpty());
  EXPECT_TRUE(
      logged("Capturer", LogLevel::Error, "Disk space low (1023 MB free, floor 1024 MB): capture paused"));
  ASSERT_EQ(shell.alerts().shown().size(), 1u);
  EXPECT_EQ(shell.alerts().shown()[0].messageText, "Lumaret paused capturing: the disk is almost full");

  space(kGiB + kGiB / 100);  // just above the floor is not enough to resume
  capturePass();
  EXPECT_THAT(archivedNumbers(), IsEmpty());
  space(2 * kGiB);
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1));
  EXPECT_EQ(countMessages("Disk space returned (2048 MB free): capture resumed"), 1);

  // A new episode, a new alert; a smaller floor from the settings lets it go on.
  space(kGiB / 2);
  capturePass();
  desktop.runMainQueue();
  EXPECT_EQ(shell.alerts().shown().size(), 2u);
  writeSettings(R"({"diskFloorMB": 100})");
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 1));
}

TEST_F(PrivacyPassTest, FilesAreTheOwnersOnlyAndAWideAppDataIsTightened) {
  // An AppData folder left by an earlier version, readable by everyone.
  const fs::path day = appData() / "20240101";
  fs::create_directories(day);
  std::ofstream(day / "old.png") << "png";
  std::ofstream(day / "old.txt") << "record";
  for (const fs::path& p : {appData().parent_path(), appData(), day}) fs::permissions(p, fs::perms(0755));
  for (const fs::path& p : {day / "old.png", day / "old.txt"}) fs::permissions(p, fs::perms(0644));
  tightenAppData(appData());
  auto mode = [](const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_mode & 07777;
  };
  for (const fs::path& p : {appData().parent_path(), appData(), day}) EXPECT_EQ(mode(p), 0700u) << p;
  for (const fs::path& p : {day / "old.png", day / "old.txt"}) EXPECT_EQ(mode(p), 0600u) << p;

  // New ones are made so: the real archiver writes a page into a new day folder.
  setWindowArchiversForTesting(nullptr, nullptr);
  desktop.addWindow(makeWindow(1, kChromePid, "Page"));
  auto web = desktop.accessibility().addWindow(kChromePid, platform::CGRectMake(0, 0, 800, 600)).child();
  web.role("AXWebArea").set("AXTitle", "Page").url("https://example.org/").staticText("words");
  ::testing::internal::CaptureStdout();
  capturePass();
  ::testing::internal::GetCapturedStdout();
  std::vector<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(appData()))
    if (entry.path().parent_path() != day && entry.path() != day) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 3u);  // the day folder, the screenshot, the page record
  for (const fs::path& p : written) EXPECT_EQ(mode(p), fs::is_directory(p) ? 0700u : 0600u) << p;
}

// The same on a real file system that is really small: a 4 MiB tmpfs in a mount namespace of
// this thread's own, so nothing outside the test sees it.
TEST_F(PrivacyPassTest, ARealSmallFileSystemPausesCaptureUntilSpaceReturns) {
  lumaret::testing::SmallDisk disk(support.path() / "small", 4);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const fs::path& mount = disk.path();
  desktop.setApplicationSupportFolder(mount);
  desktop.addWindow(makeWindow(1, kChromePid, "Chrome page"));
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1));

  // Fill it to within 40 KiB: below the floor of a 4 MiB disk (2 %, about 82 KiB).
  ASSERT_TRUE(disk.fillUntil(40 * 1024));
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1));
  EXPECT_EQ(countMessages("Disk space low (0 MB free, floor 0 MB): capture paused"), 1);
  fs::remove(mount / "filler");
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 1));
  EXPECT_THAT(messages("Capturer"), ::testing::Contains(::testing::StartsWith("Disk space returned (")));
}

// The archiver reads the page's address before its screenshot: a page of an excluded site
// leaves no pixels and no file, while a sibling domain is archived.
TEST_F(PrivacyPassTest, ExcludedSitesAndSubdomainsLeaveNoScreenshotAndSiblingsAreKept) {
  setWindowArchiversForTesting(nullptr, nullptr);
  writeSettings(R"({"excludedSites": ["clinic.example", "news.example.com/private"]})");
  const struct {
    std::uint32_t number;
    const char* address;
    bool archived;
  } pages[] = {
      {1, "https://clinic.example/results", false},         {2, "https://portal.clinic.example/", false},
      {3, "https://news.example.com/private/diary", false}, {4, "https://notclinic.example/", true},
      {5, "https://news.example.com/public", true},
  };
  for (const auto& page : pages) {
    const auto frame = platform::CGRectMake(page.number * 10, 0, 640, 480);
    desktop.addWindow(makeWindow(page.number, kChromePid, "Page " + std::to_string(page.number), frame));
    desktop.updateWindow(page.number, [&](platform::sim::SimWindow& w) {
      w.pixels = platform::sim::noiseImage(64, 64, page.number);
    });
    auto web = desktop.accessibility().addWindow(kChromePid, frame).child();
    web.role("AXWebArea")
        .set("AXTitle", "Page " + std::to_string(page.number))
        .url(page.address)
        .staticText("text");
  }
  ::testing::internal::CaptureStdout();
  capturePass();
  ::testing::internal::GetCapturedStdout();
  int records = 0;
  for (const auto& entry : fs::recursive_directory_iterator(appData())) {
    if (entry.path().extension() != ".txt") continue;
    ++records;
    std::ifstream in(entry.path());
    std::string address;
    std::getline(in, address);
    EXPECT_TRUE(address == "https://notclinic.example/" || address == "https://news.example.com/public")
        << address;
  }
  EXPECT_EQ(records, 2);
  for (const auto& page : pages)
    EXPECT_EQ(desktop.captureCount(page.number), page.archived ? 1 : 0) << page.address;
  EXPECT_EQ(countMessages("Excluded site skipped, won't archive!"), 3);
}

}  // namespace
}  // namespace lumaret

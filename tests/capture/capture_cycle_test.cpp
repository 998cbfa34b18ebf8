#include "capture/capture_cycle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture_test_support.h"

namespace lumaret::testing {
namespace {

using platform::CGRectMake;
using platform::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using CapturePassTest = CaptureTest;

TEST_F(CapturePassTest, EmptyScreenPrunesEveryRecordAndArchivesNothing) {
  gWindows[7] = std::make_shared<LumaretWindow>();
  capturePass();
  EXPECT_TRUE(logged("Capturer", LogLevel::Default, "Found 0 active browser windows"));
  EXPECT_TRUE(
      logged("Capturer", LogLevel::Default, "WindowID 7 is no longer active, removing from gWindows"));
  EXPECT_THAT(recordNumbers(), IsEmpty());
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(messages("Capturer").front(), "Start Screen Capturing from logger");
}

TEST_F(CapturePassTest, TwoWindowsOfOneBrowserAreArchivedInListOrder) {
  desktop.addWindow(makeWindow(12, kChromePid, "B"));
  desktop.addWindow(makeWindow(11, kChromePid, "A"));
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(12, 11));
  EXPECT_THAT(recordNumbers(), ElementsAre(11, 12));
  EXPECT_TRUE(logged("Capturer", LogLevel::Default, "Found 2 active browser windows"));
  for (const ArchiverCall& call : calls()) {
    EXPECT_EQ(call.variant, ArchiverVariant::chrome);
    EXPECT_EQ(call.dateText, "20240501");
    EXPECT_EQ(call.dayFolder, appData() / "20240501");
    EXPECT_EQ(call.record, gWindows.at(call.handed.id));
  }
}

TEST_F(CapturePassTest, ApplicationNamesMatchWholeAfterLowerCasing) {
  struct Case {
    const char* name;
    std::optional<ArchiverVariant> variant;
  } cases[] = {
      {"Google Chrome", ArchiverVariant::chrome},
      {"GOOGLE chrome", ArchiverVariant::chrome},
      {"Safari", ArchiverVariant::safari},
      {"sAfArI", ArchiverVariant::safari},
      {"Firefox", ArchiverVariant::safari},  // Firefox goes to the Safari variant
      {"FIREFOX", ArchiverVariant::safari},
      {"Chromium", ArchiverVariant::chrome},  // the Chrome family as Debian builds it
      {"CHROMIUM", ArchiverVariant::chrome},
      {"Google Chrome Canary", std::nullopt},
      {"Safari Technology Preview", std::nullopt},
      {"Firefox Nightly", std::nullopt},
      {" Safari", std::nullopt},
      {"Safari ", std::nullopt},
      {"Chrome", std::nullopt},
      {"SAFARİ", std::nullopt},  // İ lower-cases to i + combining dot above
      {"", std::nullopt},
  };
  std::uint32_t number = 100;
  for (const Case& c : cases) {
    desktop.addApplication({c.name, pid_t(number), ""});
    desktop.addWindow(makeWindow(number, pid_t(number), "page"));
    ++number;
  }
  capturePass();
  std::vector<ArchiverCall> made = calls();
  std::size_t next = 0;
  number = 100;
  for (const Case& c : cases) {
    std::uint32_t expectedNumber = number++;
    bool dispatched = next < made.size() && made[next].handed.id == expectedNumber;
    EXPECT_EQ(dispatched, c.variant.has_value()) << c.name;
    if (dispatched) {
      EXPECT_EQ(made[next++].variant, *c.variant) << c.name;
    }
    EXPECT_EQ(gWindows.count(expectedNumber), c.variant ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(next, made.size());
}

TEST_F(CapturePassTest, OwnInterfaceIsSkippedOnlyOnTheExactTitle) {
  desktop.addWindow(makeWindow(1, kChromePid, "lumaret - Your Personal Web Archive"));
  desktop.addWindow(makeWindow(2, kChromePid, "Lumaret - Your Personal Web Archive"));
  desktop.addWindow(makeWindow(3, kChromePid, "lumaret - Your Personal Web Archive - Google Chrome"));
  desktop.addWindow(makeWindow(4, kChromePid, "lumaret - Your Personal Web Archive "));
  auto untitled = makeWindow(5, kChromePid, std::nullopt);
  untitled.windowListName = "";  // an empty name in the window list still counts
  desktop.addWindow(untitled);
  capturePass();
  EXPECT_EQ(countMessages("Lumaret's own interface found, won't archive!"), 1);
  EXPECT_THAT(archivedNumbers(), ElementsAre(2, 3, 4, 5));
  EXPECT_THAT(recordNumbers(), ElementsAre(2, 3, 4, 5));
}

TEST_F(CapturePassTest, WindowWithoutWindowListNameLosesItsRecord) {
  desktop.addWindow(makeWindow(1, kSafariPid, "page"));
  capturePass();
  ASSERT_THAT(recordNumbers(), ElementsAre(1));
  desktop.updateWindow(1, [](auto& w) { w.windowListName.reset(); });
  capturePass();
  EXPECT_THAT(recordNumbers(), IsEmpty());
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(logged("Capturer", LogLevel::Default, "Found 0 active browser windows"));
}

TEST_F(CapturePassTest, WindowMissingFromWindowListIsNotABrowserWindow) {
  auto unlisted = makeWindow(1, kSafariPid, "page");
  unlisted.inWindowList = false;
  desktop.addWindow(unlisted);
  auto badNumber = makeWindow(2, kSafariPid, "page");
  badNumber.extraWindowListKeys["kCGWindowNumber"] = std::string("2");  // not a number
  desktop.addWindow(badNumber);
  desktop.addWindow(makeWindow(3, kSafariPid, "page"));
  capturePass();
  EXPECT_EQ(countMessages("Error: Window info is nil"), 2);
  EXPECT_TRUE(logged("Capturer", LogLevel::Error, "Error: Window info is nil"));
  EXPECT_THAT(archivedNumbers(), ElementsAre(3));
}

TEST_F(CapturePassTest, FailingEnumerationEmptiesTheTableAndWindowsComeBackFresh) {
  desktop.addWindow(makeWindow(1, kFirefoxPid, "page"));
  onArchive = [](const ArchiverCall& call) -> ArchiveResult {
    call.record->prevImage = {1, 2, 3};
    return {};
  };
  capturePass();
  ASSERT_EQ(gWindows.at(1)->prevImage.size(), 3u);

  desktop.failEnumeration(platform::Error{"SCStreamErrorDomain", -3801, "The user declined TCCs"});
  capturePass();
  EXPECT_TRUE(
      logged("Capturer", LogLevel::Error, "Error getting all browser windows: The user declined TCCs"));
  EXPECT_THAT(recordNumbers(), IsEmpty());
  EXPECT_EQ(calls().size(), 1u);

  desktop.failEnumeration(std::nullopt);
  onArchive = nullptr;
  capturePass();
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_TRUE(calls()[1].record->prevImage.empty());
}

TEST_F(CapturePassTest, MinimisedWindowLosesItsRecordAndComesBackFresh) {
  desktop.addWindow(makeWindow(1, kChromePid, "page"));
  desktop.addWindow(makeWindow(2, kChromePid, "other"));
  onArchive = [](const ArchiverCall& call) -> ArchiveResult {
    if (call.record->prevImage.empty()) call.record->prevImage = {9};
    return {};
  };
  capturePass();
  desktop.updateWindow(1, [](auto& w) { w.onScreen = false; });
  capturePass();
  EXPECT_THAT(recordNumbers(), ElementsAre(2));
  EXPECT_TRUE(
      logged("Capturer", LogLevel::Default, "WindowID 1 is no longer active, removing from gWindows"));

  onArchive = nullptr;
  desktop.updateWindow(1, [](auto& w) { w.onScreen = true; });
  capturePass();
  EXPECT_TRUE(gWindows.at(1)->prevImage.empty());
  EXPECT_EQ(gWindows.at(2)->prevImage, platform::Data{9});
}

TEST_F(CapturePassTest, AWindowUnderItsBrowsersPopupWaitsForTheNextPassAndKeepsItsRecord) {
  desktop.addWindow(makeWindow(1, kChromePid, "page"));
  desktop.addWindow(makeWindow(2, kFirefoxPid, "other"));
  onArchive = [](const ArchiverCall& call) -> ArchiveResult {
    call.record->prevImage = {static_cast<std::uint8_t>(call.handed.id)};
    return {};
  };
  capturePass();
  // The address-bar suggestions open over the first window: it alone waits, its record stays.
  desktop.updateWindow(1, [](auto& w) { w.popupShown = true; });
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 2, 2));
  EXPECT_THAT(recordNumbers(), ElementsAre(1, 2));
  EXPECT_EQ(gWindows.at(1)->prevImage, platform::Data{1});
  EXPECT_EQ(countMessages("A popup lies over the page, waiting for the next pass"), 1);
  desktop.updateWindow(1, [](auto& w) { w.popupShown = false; });
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 2, 2, 1, 2));
}

TEST_F(CapturePassTest, MovedWindowIsHandedOverWithThePreviousDescription) {
  desktop.addWindow(makeWindow(1, kChromePid, "first", CGRectMake(0, 0, 800, 600)));
  capturePass();
  desktop.updateWindow(1, [](auto& w) {
    w.frame = CGRectMake(40, 30, 800, 600);
    w.title = w.windowListName = "second";
  });
  capturePass();
  auto made = calls();
  ASSERT_EQ(made.size(), 2u);
  // First sight: handed and stored are the same description.
  EXPECT_EQ(made[0].handed.title, "first");
  EXPECT_EQ(made[0].recordWindow->title, "first");
  // Later: the archiver gets the previous pass's description, the record holds the new one.
  EXPECT_EQ(made[1].handed.title, "first");
  EXPECT_EQ(made[1].handed.frame.x, 0);
  EXPECT_EQ(made[1].recordWindow->title, "second");
  EXPECT_EQ(made[1].recordWindow->frame.x, 40);
}

TEST_F(CapturePassTest, PassCrossingMidnightKeepsTheDayItStartedOn) {
  desktop.setTimeZone("Europe/Berlin");                                       // UTC+2 in May
  desktop.setNow(*platform::sim::parseUTCTimestamp("2024-05-01T21:59:58Z"));  // 23:59:58 local
  desktop.addWindow(makeWindow(1, kChromePid, "a"));
  desktop.addWindow(makeWindow(2, kSafariPid, "b"));
  onArchive = [this](const ArchiverCall&) -> ArchiveResult {
    desktop.advance(std::chrono::seconds(2));
    return {};
  };
  capturePass();
  capturePass();
  auto made = calls();
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0].dateText, "20240501");
  EXPECT_EQ(made[1].dateText, "20240501");
  EXPECT_EQ(made[1].dayFolder, appData() / "20240501");
  EXPECT_EQ(made[2].dateText, "20240502");
  EXPECT_EQ(made[3].dayFolder, appData() / "20240502");
  EXPECT_TRUE(std::filesystem::is_directory(appData() / "20240502"));
}

TEST_F(CapturePassTest, DeletedAppDataFolderIsCreatedAgainBeforeEnumerating) {
  desktop.addWindow(makeWindow(1, kChromePid, "a"));
  capturePass();
  std::filesystem::remove_all(support.path() / "lumaret");
  desktop.onShareableContent([this] { EXPECT_TRUE(std::filesystem::is_directory(appData() / "20240501")); });
  capturePass();
  EXPECT_EQ(countMessages("Successfully created directory " + (appData() / "20240501").string()), 2);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(CapturePassTest, MissingAppDataFolderEndsThePassBeforeEnumeration) {
  desktop.addWindow(makeWindow(1, kChromePid, "a"));
  capturePass();
  desktop.failApplicationSupport(platform::Error{"NSCocoaErrorDomain", 4, "no such folder"});
  capturePass();
  EXPECT_TRUE(
      logged("Utils", LogLevel::Error,
             "Error getting app support folder: Error Domain=NSCocoaErrorDomain Code=4 \"no such folder\""));
  EXPECT_TRUE(logged("Capturer", LogLevel::Default, "Could not get app support folder URL"));
  EXPECT_EQ(desktop.enumerationCount(), 1);
  EXPECT_THAT(recordNumbers(), ElementsAre(1));

  // The AppData folder itself cannot be created: the same two lines.
  desktop.failApplicationSupport(std::nullopt);
  std::filesystem::remove_all(support.path() / "lumaret");
  desktop.makeUnwritable(support.path() / "lumaret");
  capturePass();
  EXPECT_EQ(countMessages("Could not get app support folder URL"), 2);
  EXPECT_EQ(desktop.enumerationCount(), 1);
}

TEST_F(CapturePassTest, DayFolderThatCannotBeCreatedSkipsThePass) {
  desktop.addWindow(makeWindow(1, kChromePid, "a"));
  std::filesystem::create_directories(appData());
  desktop.makeUnwritable(appData());
  capturePass();
  EXPECT_TRUE(logged("Capturer", LogLevel::Error, "Error creating directory: Permission denied"));
  EXPECT_EQ(desktop.enumerationCount(), 0);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_THAT(recordNumbers(), IsEmpty());
}

TEST_F(CapturePassTest, DayFolderBlockedByAFileIsHandedOverAsItIs) {
  std::filesystem::create_directories(appData());
  std::ofstream(appData() / "20240501") << "in the way";
  desktop.addWindow(makeWindow(1, kChromePid, "a"));
  capturePass();
  EXPECT_TRUE(logged("Capturer", LogLevel::Default, (appData() / "20240501").string() + " already exists"));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].dayFolder, appData() / "20240501");
}

TEST_F(CapturePassTest, ArchiverFailuresAreLoggedAndThePassGoesOn) {
  desktop.addWindow(makeWindow(1, kChromePid, "a"));
  desktop.addWindow(makeWindow(2, kSafariPid, "b"));
  desktop.addWindow(makeWindow(3, kFirefoxPid, "c"));
  onArchive = [](const ArchiverCall& call) -> ArchiveResult {
    if (call.handed.id == 1)
      return Unexpected(LumaretError::AXWindowError("Can't find AXWindows for the application"));
    if (call.handed.id == 2) throw std::runtime_error("unexpected");
    return {};
  };
  capturePass();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 2, 3));
  EXPECT_TRUE(
      logged("Capturer", LogLevel::Error,
             "Error capturing AX content: AXWindowError(\"Can't find AXWindows for the application\")"));
  EXPECT_TRUE(logged("Capturer", LogLevel::Error, "Error capturing AX content: unexpected"));
  EXPECT_THAT(recordNumbers(), ElementsAre(1, 2, 3));
}

TEST_F(CapturePassTest, WindowInfoReadsAFreshListAndSkipsUnreadableNumbers) {
  auto odd = makeWindow(1, kChromePid, "a");
  odd.extraWindowListKeys["kCGWindowNumber"] = 1.5;
  desktop.addWindow(odd);
  auto big = makeWindow(2, kChromePid, "b");
  big.extraWindowListKeys["kCGWindowNumber"] = std::int64_t(4294967296 + 3);  // does not fit 32 bits
  desktop.addWindow(big);
  desktop.addWindow(makeWindow(3, kChromePid, "c"));
  EXPECT_FALSE(platform::getWindowInfo(1));
  EXPECT_FALSE(platform::getWindowInfo(2));
  auto entry = platform::getWindowInfo(3);
  ASSERT_TRUE(entry);
  EXPECT_EQ(platform::windowInfoString(*entry, platform::kCGWindowName), "c");
  int reads = desktop.windowListReadCount();
  platform::getWindowInfo(3);
  EXPECT_EQ(desktop.windowListReadCount(), reads + 1);
  desktop.failWindowList(true);
  EXPECT_FALSE(platform::getWindowInfo(3));
}

TEST(OwnInterfaceTitleTest, ComparesByCanonicalEquivalence) {
  EXPECT_TRUE(isOwnInterfaceTitle(std::string(kOwnInterfaceTitle)));
  EXPECT_FALSE(isOwnInterfaceTitle(std::nullopt));
  EXPECT_FALSE(isOwnInterfaceTitle(std::string("")));
  // Direction marks a browser put around the title are not part of it.
  EXPECT_TRUE(isOwnInterfaceTitle("\u200E\u202A" + std::string(kOwnInterfaceTitle) + "\u202C\u200E"));
  EXPECT_FALSE(isOwnInterfaceTitle("\u200E" + std::string(kOwnInterfaceTitle) + " "));
  // Application names are folded fully and compared in composed form.
  EXPECT_EQ(lowercasedApplicationName("SAFARI"), "safari");
  EXPECT_EQ(lowercasedApplicationName("Cafe\xCC\x81"), "caf\xC3\xA9");               // e + U+0301 -> é
  EXPECT_EQ(lowercasedApplicationName("STRASSE \xE1\xBA\x9E"), "strasse \xC3\x9F");  // ẞ -> ß
}

}  // namespace
}  // namespace lumaret::testing

#include "platform/sim/sim_desktop.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/browser_windows.h"
#include "platform/pages.h"
#include "platform/sim/sim_scene.h"
#include "platform/window_capture.h"
#include "support/temp_folder.h"

namespace lumaret::platform::sim {
namespace {

const char* kScene = R"({
  "clock": {"now": "2024-05-01T22:30:00Z", "timeZone": "Etc/GMT-2", "locale": "de_DE"},
  "bundle": {"identifier": null, "path": "/opt/Lumaret.app"},
  "applicationSupport": "support",
  "applications": [{"name": "Google Chrome", "pid": 501}, {"name": "Finder", "pid": 1}],
  "windows": [
    {"number": 17, "pid": 501, "title": "Example", "frame": [0, 25, 40, 30], "pixels": {"fill": "#336699"}},
    {"number": 18, "pid": 501, "title": "Hidden", "onScreen": false},
    {"number": 19, "pid": 777, "windowListName": null, "windowListExtra": {"kCGWindowNumber": "x"}},
    {"number": 20, "pid": 501, "title": "Unlisted", "inWindowList": false, "pixels": {"noise": 3, "width": 4, "height": 2}}
  ],
  "failures": {"capture": [20], "unwritable": ["support/locked"]}
})";

TEST(SimSceneTest, LoadsEveryPartOfAScene) {
  SimDesktop desktop;
  ASSERT_TRUE(loadScene(desktop, kScene, "/scenes").has_value());
  desktop.install();
  EXPECT_EQ(now(), *parseUTCTimestamp("2024-05-01T22:30:00Z"));
  EXPECT_EQ(userLocale().timeZoneIdentifier(), "Etc/GMT-2");
  EXPECT_EQ(userLocale().localeIdentifier(), "de_DE");
  EXPECT_FALSE(mainBundle().bundleIdentifier());
  EXPECT_EQ(mainBundle().bundlePath(), "/opt/Lumaret.app");

  auto content = screenCapture().getShareableContent(false, true);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->windows.size(), 3u);  // 18 is off screen
  const SCWindow& first = content->windows[0];
  EXPECT_EQ(first.windowID, 17u);
  EXPECT_EQ(first.title, "Example");
  EXPECT_EQ(first.owningApplication->applicationName, "Google Chrome");
  EXPECT_TRUE(CGRectEqualToRect(first.frame, CGRectMake(0, 25, 40, 30)));
  EXPECT_FALSE(content->windows[1].owningApplication);  // pid 777 has no application
  EXPECT_FALSE(content->windows[1].title);

  auto image = screenCapture().captureImage(SCContentFilter::initWithDesktopIndependentWindow(first), {});
  ASSERT_TRUE(image);
  EXPECT_EQ(CGImageGetWidth(**image), 40u);
  EXPECT_EQ(CGImageGetHeight(**image), 30u);
  EXPECT_EQ((*image)->rgba[0], 0x33);
  EXPECT_EQ((*image)->rgba[2], 0x99);
  EXPECT_FALSE(screenCapture().captureImage({content->windows[2]}, {}));  // failure on demand

  auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);  // 18 off screen, 20 not listed
  EXPECT_EQ(windowInfoString((*list)[0], kCGWindowName), "Example");
  EXPECT_EQ(windowInfoInt32((*list)[0], kCGWindowOwnerPID), 501);
  EXPECT_FALSE((*list)[1].count(kCGWindowName));
  EXPECT_FALSE(windowInfoUInt32((*list)[1], kCGWindowNumber));
  auto all = CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID);
  EXPECT_EQ(all->size(), 3u);

  EXPECT_FALSE(fileManager().createDirectory("/scenes/support/locked/a", true));
  desktop.uninstall();
}

TEST(SimSceneTest, MalformedScenesAreRejectedWithoutChanges) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"{", "the scene is not valid JSON"},
      {"[]", "the scene must be a JSON object"},
      {R"({"windows": [{"pid": 1}]})", "windows[0].number is missing"},
      {R"({"windows": [{"number": -1}]})", "windows[0].number is out of range"},
      {R"({"windows": [{"number": 4294967296}]})", "windows[0].number is out of range"},
      {R"({"windows": [{"number": 1, "frame": [1, 2]}]})", "windows[0].frame must be [x, y, width, height]"},
      {R"({"windows": [{"number": 1, "title": 5}]})", "windows[0].title must be a text"},
      {R"({"windows": [{"number": 1, "pixels": {"fill": "blue"}}]})",
       "windows[0].pixels.fill must be a colour like \"#336699\""},
      {R"({"windows": [{"number": 1, "pixels": {"png": "missing.png"}}]})", nullptr},
      // Pictures as large as the frame, or as asked, within what memory holds.
      {R"({"windows": [{"number": 1, "frame": [0, 0, 1e30, 10], "pixels": {"fill": "#336699"}}]})",
       "windows[0].pixels is too large"},
      {R"({"windows": [{"number": 1, "pixels": {"fill": "#336699", "width": 65535, "height": 65535}}]})",
       "windows[0].pixels is too large"},
      {R"({"windows": [{"number": 1, "pixels": {"fill": "#336699", "width": 65536, "height": 1}}]})",
       "windows[0].pixels.width is out of range"},
      {R"({"clock": {"now": "2024-13-01T00:00:00Z"}})", "clock.now must look like 2024-05-01T09:30:05Z"},
      {R"({"clock": {"timeZone": "Mars/Olympus"}})", "clock.timeZone is not a known zone"},
      {R"({"windows": [{"number": 1, "page": {"text": [{"text": "a", "objects": [7]}]}}]})",
       "windows[0].page.text[0].objects[0] must be a text or an object"},
      {R"({"windows": [{"number": 1, "page": {"text": [{"link": "a"}]}}]})",
       "windows[0].page.text[0] needs \"text\", \"password\" or \"group\""},
      {R"({"windows": [{"number": 1, "page": {"unreadable": "locked"}}]})",
       "windows[0].page.unreadable must be \"browserNotReadable\", \"noMatchingFrame\" or \"windowGone\""},
      {R"({"windows": [{"number": 1, "pictureFailure": "late"}]})",
       "windows[0].pictureFailure must be \"refused\", \"stale\" or \"gone\""},
      {R"({"applications": [{"name": "A"}]})", "applications[0].pid is missing"},
      {R"({"applications": [{"pid": 1}], "windows": [{"number": 1, "onScreen": "yes"}]})",
       "windows[0].onScreen must be true or false"},
  };
  for (const Case& c : cases) {
    SimDesktop desktop;
    Status status = loadScene(desktop, c.json, "/nonexistent");
    ASSERT_FALSE(status.has_value()) << c.json;
    if (c.message) {
      EXPECT_EQ(status.error().localizedDescription, c.message) << c.json;
    }
    EXPECT_TRUE(desktop.windows().empty()) << c.json;
    EXPECT_TRUE(desktop.applications().empty()) << c.json;
  }
}

TEST(SimSceneTest, WindowsShowTheirPagesAndPicturesToTheDesktopFamilies) {
  SimDesktop desktop;
  ASSERT_TRUE(loadScene(desktop, R"({
    "applications": [{"name": "Firefox", "pid": 600}],
    "windows": [
      {"number": 1, "pid": 600, "title": "Manual", "otherWorkspace": true,
       "page": {"address": "https://example.com/manual", "title": "Manual",
                "text": ["Start", {"text": "Read the \uFFFC now", "objects": ["manual"]},
                         {"password": "hunter2"}, {"group": [{"group": ["deep"]}]}]}},
      {"number": 2, "pid": 600, "title": "Locked", "page": {"unreadable": "noMatchingFrame"},
       "pictureFailure": "refused"}
    ]})",
                        "/")
                  .has_value());
  desktop.install();
  auto listed = browserWindows().list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE((*listed)[0].onCurrentWorkspace);
  PageReading page = pages().read((*listed)[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->address, "https://example.com/manual");
  EXPECT_EQ(page->textRuns, (std::vector<std::string>{"Start", "Read the ", "manual", " now", "deep"}));
  EXPECT_EQ(pages().read((*listed)[1]).error(), PageUnreadable::noMatchingFrame);
  EXPECT_EQ(windowCapture().capture((*listed)[1], std::chrono::steady_clock::now()).error(),
            CaptureFailure::refused);
}

TEST(SimSceneTest, DeeplyNestedJsonIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  SimDesktop desktop;
  EXPECT_FALSE(loadScene(desktop, "{\"windows\": " + deep + "}", "/").has_value());
}

TEST(SimSceneTest, SceneFileResolvesPixelsAndFoldersBesideIt) {
  lumaret::testing::TempFolder scratch("lumaret-scene");
  const std::filesystem::path& folder = scratch.path();
  // A 2 x 1 PNG: one red pixel, one half-transparent blue one.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  const std::uint8_t pixels[] = {255, 0, 0, 255, 0, 0, 255, 128};
  ASSERT_TRUE(png_image_write_to_file(&image, (folder / "page.png").c_str(), 0, pixels, 0, nullptr));
  std::ofstream(folder / "scene.json") << R"({"applicationSupport": "support",
    "windows": [{"number": 1, "pixels": {"png": "page.png"}}]})";
  std::ofstream(folder / "broken.json") << R"({"windows": [{"number": 1, "pixels": {"png": "scene.json"}}]})";

  SimDesktop desktop;
  ASSERT_TRUE(loadSceneFile(desktop, folder / "scene.json").has_value());
  auto window = desktop.window(1);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->pixels.width, 2u);
  EXPECT_EQ(window->pixels.rgba, std::vector<std::uint8_t>(pixels, pixels + 8));
  desktop.install();
  auto support = fileManager().urlForDirectory(SearchPathDirectory::applicationSupportDirectory,
                                               SearchPathDomainMask::userDomainMask, true);
  ASSERT_TRUE(support);
  EXPECT_EQ(*support, folder / "support");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "support"));
  desktop.uninstall();

  SimDesktop other;
  Status broken = loadSceneFile(other, folder / "broken.json");
  ASSERT_FALSE(broken.has_value());  // a file that is not a PNG
  EXPECT_NE(broken.error().localizedDescription.find("windows[0].pixels: cannot read PNG"),
            std::string::npos);
  EXPECT_FALSE(loadSceneFile(other, folder / "missing.json").has_value());
}

TEST(SimDesktopTest, MainQueueRunsDueWorkInOrder) {
  SimDesktop desktop;
  desktop.install();
  std::vector<int> ran;
  mainQueue().asyncAfter(std::chrono::seconds(1), [&] { ran.push_back(2); });
  mainQueue().async([&] {
    ran.push_back(1);
    mainQueue().async([&] { ran.push_back(3); });
  });
  EXPECT_EQ(desktop.runMainQueue(), 2);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  desktop.advance(std::chrono::seconds(1));
  EXPECT_EQ(desktop.runMainQueue(), 1);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 2}));
}

TEST(UTCTimestampTest, ParsesOnlyTheExactForm) {
  EXPECT_EQ(parseUTCTimestamp("1970-01-01T00:00:01Z"), Date(std::chrono::seconds(1)));
  for (const char* bad : {"2024-05-01T09:30:05", "2024-05-01 09:30:05Z", "2024-02-30T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T09:30:05+02:00", "２０２４-05-01T09:30:05Z",
                          // Beyond what the clock's nanoseconds hold.
                          "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1677-01-01T00:00:00Z"})
    EXPECT_FALSE(parseUTCTimestamp(bad)) << bad;
}

}  // namespace
}  // namespace lumaret::platform::sim

// What KWin hands back, read the way the KWin backend reads it: the window-list script's report,
// raw captures of the window's buffer cropped to its frame, and the desktop file that grants the
// right to capture.
#include "platform/kwin/kwin_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/kwin/kwin_permission.h"
#include "support/temp_folder.h"

namespace lumaret::kwin {
namespace {

namespace fs = std::filesystem;

TEST(KWinReport, WindowsComeTopFirstWithTheirGeometry) {
  const char* json = R"([
    {"id": "{a}", "pid": 10, "caption": "Page - Chromium", "resourceClass": "chromium",
     "frame": {"x": 306, "y": 171, "width": 668, "height": 458},
     "buffer": {"x": 290, "y": 161, "width": 700, "height": 500},
     "minimized": false, "onCurrentDesktop": true, "normal": true, "stacking": 0},
    {"id": "{b}", "pid": 11, "caption": "Other \u2014 Mozilla Firefox", "resourceClass": "firefox-esr",
     "frame": {"x": 0, "y": 0, "width": 1280, "height": 800},
     "buffer": {"x": 0, "y": 0, "width": 1280, "height": 800},
     "minimized": true, "onCurrentDesktop": false, "normal": true, "stacking": 3}])";
  std::optional<std::vector<Window>> windows = parseReport(json);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].uuid, "{b}");
  EXPECT_TRUE((*windows)[0].minimised);
  EXPECT_FALSE((*windows)[0].onCurrentDesktop);
  EXPECT_EQ((*windows)[1].caption, "Page - Chromium");
  EXPECT_EQ((*windows)[1].frame, (Rect{306, 171, 668, 458}));
  EXPECT_EQ((*windows)[1].buffer, (Rect{290, 161, 700, 500}));
  EXPECT_EQ((*windows)[1].pid, 10);
}

TEST(KWinReport, AnythingButTheScriptsReportIsRefused) {
  for (const char* bad : {"", "{}", "[{\"pid\": 1}]", "not json", "[{\"id\": 5}]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseReport(bad));
  }
  EXPECT_TRUE(parseReport("[]"));
}

TEST(KWinReport, ScriptReportsToTheGivenObjectAndPass) {
  const std::string script = listingScript(":1.42", "/app/lumaret/KWinWindows", 7);
  EXPECT_NE(script.find(R"(callDBus(":1.42", "/app/lumaret/KWinWindows")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"("Report", "7", JSON.stringify(out)))"), std::string::npos) << script;
  // A name with a quote cannot break out of its string.
  EXPECT_NE(listingScript("a\"b", "/p", 1).find(R"("a\"b")"), std::string::npos);
}

// A 4x3 buffer whose pixel (x, y) is (x, y, 9, 0) in the given byte order.
std::vector<std::uint8_t> buffer(bool bgra, int stride) {
  std::vector<std::uint8_t> data(std::size_t(stride) * 3, 0xEE);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = &data[std::size_t(y) * stride + std::size_t(x) * 4];
      p[0] = bgra ? 9 : std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = bgra ? std::uint8_t(x) : 9;
      p[3] = 0;
    }
  return data;
}

TEST(KWinCapture, CropsTheBufferToTheFrameInEitherByteOrder) {
  struct Case {
    const char* what;
    std::uint32_t format;
    bool bgra;
    Rect frame;
    int width, height, firstX, firstY;
  };
  const Rect buf{100, 50, 4, 3};
  const Case cases[] = {
      {"ARGB32, shadow around the frame", 5, true, {101, 51, 2, 1}, 2, 1, 1, 1},
      {"premultiplied, frame equals buffer", 6, true, {100, 50, 4, 3}, 4, 3, 0, 0},
      {"RGBA8888, frame at the far corner", 17, false, {102, 51, 2, 2}, 2, 2, 2, 1},
      {"decoration outside the buffer is cut to it", 4, true, {98, 48, 8, 8}, 4, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int stride = 20;  // rows padded
    std::vector<std::uint8_t> data = buffer(c.bgra, stride);
    std::optional<Picture> p = cropToFrame(data.data(), data.size(), 4, 3, stride, c.format, buf, c.frame);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->width, c.width);
    ASSERT_EQ(p->height, c.height);
    ASSERT_EQ(p->rgba.size(), std::size_t(c.width * c.height * 4));
    EXPECT_EQ(p->rgba[0], c.firstX);
    EXPECT_EQ(p->rgba[1], c.firstY);
    EXPECT_EQ(p->rgba[2], 9);
    EXPECT_EQ(p->rgba[3], 255) << "alpha made opaque";
    const std::size_t last = p->rgba.size() - 4;
    EXPECT_EQ(p->rgba[last], c.firstX + c.width - 1);
    EXPECT_EQ(p->rgba[last + 1], c.firstY + c.height - 1);
  }
}

TEST(KWinCapture, UnknownFormatsAndShortDataGiveNothing) {
  std::vector<std::uint8_t> data = buffer(true, 16);
  const Rect r{0, 0, 4, 3};
  EXPECT_FALSE(cropToFrame(data.data(), data.size(), 4, 3, 16, 13, r, r)) << "RGB888 is not asked for";
  EXPECT_FALSE(cropToFrame(data.data(), data.size() - 1, 4, 3, 16, 5, r, r));
  EXPECT_FALSE(cropToFrame(data.data(), data.size(), 4, 3, 12, 5, r, r)) << "stride shorter than a row";
  EXPECT_FALSE(cropToFrame(data.data(), data.size(), 0, 3, 16, 5, r, r));
}

TEST(KWinPermission, TheEntryNamesTheExecutableAndTheInterface) {
  const std::string entry = permissionEntry("/usr/lib/lumaret/Contents/MacOS/Lumaret");
  EXPECT_NE(entry.find("\nExec=/usr/lib/lumaret/Contents/MacOS/Lumaret\n"), std::string::npos);
  EXPECT_NE(entry.find("\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n"), std::string::npos);
  EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos);
  // One entry per executable: two source trees keep their own.
  EXPECT_NE(permissionEntryPath("/h", "/a/Lumaret"), permissionEntryPath("/h", "/b/Lumaret"));
  EXPECT_EQ(permissionEntryPath("/h", "/a/Lumaret").parent_path(), fs::path("/h/applications"));
}

TEST(KWinPermission, ThePackagesDesktopFileGrantsOnlyItsOwnExecutable) {
  testing::TempFolder folder;
  fs::create_directories(folder.path() / "share/applications");
  const fs::path installed = "/usr/lib/lumaret/Contents/MacOS/Lumaret";
  std::ofstream(folder.path() / "share/applications/app.lumaret.Lumaret.desktop")
      << permissionEntry(installed);
  const std::string dirs = "/nonexistent:" + (folder.path() / "share").string();
  EXPECT_TRUE(packageGrants(dirs, installed));
  EXPECT_FALSE(packageGrants(dirs, "/usr/bin/Lumaret")) << "KWin compares the real executable, not a link";
  EXPECT_FALSE(packageGrants("/nonexistent", installed));
}

}  // namespace
}  // namespace lumaret::kwin

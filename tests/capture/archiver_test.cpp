#include "capture/archiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "capture/app_data.h"
#include "platform/image_hash.h"
#include "platform/log.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_scene.h"
#include "support/temp_folder.h"
#include "test_images.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using platform::CGImage;
using platform::CGRectMake;
using platform::LogLevel;
using platform::sim::SimAXElement;
using ::testing::ElementsAre;
using testing::flipBits;
using ::testing::IsEmpty;
using testing::TempFolder;

constexpr pid_t kChromePid = 501;
constexpr pid_t kFirefoxPid = 502;
constexpr uint32_t kWindow = 17;
const platform::CGRect kFrame = CGRectMake(0, 25, 64, 64);
constexpr uint64_t kBaseHash = 0x00a5'5aa5'5aa5'5a00ull & testing::kHashableBits;

CGImage cgImage(const platform::PixelImage& image) {
  // imageWithHash gives grey pixels, the same bytes in BGRA and RGBA.
  return CGImage{image.width, image.height, image.pixels};
}

CGImage imageWithHash(uint64_t hash) { return cgImage(testing::imageWithHash(hash, 2, 2)); }

platform::WindowFrame frameOf(const platform::CGRect& rect) {
  return {rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Line {
  std::string category;
  LogLevel level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.category << (l.level == LogLevel::Error ? " error: " : ": ") << l.message;
  }
};

Line capturer(std::string message, LogLevel level = LogLevel::Default) {
  return {"Capturer", level, std::move(message)};
}
Line utils(std::string message) { return {"Utils", LogLevel::Default, std::move(message)}; }
Line chrome(std::string message) { return {"GetChromeContent", LogLevel::Default, std::move(message)}; }
Line safari(std::string message) { return {"GetSafariContent", LogLevel::Default, std::move(message)}; }

// One browser window on the simulated desktop, archived the way the capture pass does.
class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dayFolder = root / "20240501";
    fs::create_directories(dayFolder);
    desktop.setApplicationSupportFolder(root);
    desktop.addApplication({"Google Chrome", kChromePid, "com.google.Chrome"});
    desktop.addApplication({"Firefox", kFirefoxPid, "org.mozilla.firefox"});
    desktop.install();
    gVisitedURLs.clear();
    setStandardOutputLines(true);
  }
  void TearDown() override {
    setStandardOutputLines(false);
    desktop.uninstall();
  }

  // A window whose accessibility window holds a web area with `texts` as static texts.
  SimAXElement addPage(uint32_t number, pid_t pid, const std::string& title, const std::string& url,
                       const std::vector<std::string>& texts, CGImage pixels,
                       const char* titleAttribute = "AXTitle", platform::CGRect frame = kFrame) {
    platform::sim::SimWindow window = platform::sim::makeWindow(number, pid, title, frame);
    window.pixels = std::move(pixels);
    desktop.addWindow(window);
    SimAXElement axWindow = desktop.accessibility().addWindow(pid, frame);
    SimAXElement web = axWindow.child().role("AXWebArea").set(titleAttribute, title);
    if (!url.empty()) web.url(url);
    for (const auto& text : texts) web.staticText(text);
    return web;
  }

  void setPixels(uint32_t number, CGImage pixels) {
    desktop.updateWindow(number, [&](platform::sim::SimWindow& w) { w.pixels = std::move(pixels); });
  }

  std::shared_ptr<LumaretWindow>& record(uint32_t number) {
    auto& r = records[number];
    if (!r) r = std::make_shared<LumaretWindow>();
    return r;
  }

  // Archives the window as a pass would and returns what went to standard output. The
  // clock moves on by a pass, so every page gets its own stem.
  std::string archive(uint32_t number, ArchiverVariant variant = ArchiverVariant::chrome) {
    // The window as this pass's list describes it.
    platform::BrowserWindow description;
    description.id = number;
    description.frame = frameOf(kFrame);
    if (auto listed = platform::browserWindows().list())
      for (const platform::BrowserWindow& window : *listed)
        if (window.id == number) description = window;
    auto& r = record(number);
    r->window = description;
    ::testing::internal::CaptureStdout();
    result = variant == ArchiverVariant::chrome ? archiveChromeWindow(description, "20240501", dayFolder, r)
                                                : archiveSafariWindow(description, "20240501", dayFolder, r);
    desktop.advance(std::chrono::seconds(5));
    return ::testing::internal::GetCapturedStdout();
  }

  std::vector<fs::path> files(const std::string& extension) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dayFolder))
      if (entry.path().extension() == extension) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> allFiles() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dayFolder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Line> log() {
    std::vector<Line> out;
    for (const auto& r : desktop.log().records()) out.push_back({r.category, r.level, r.message});
    desktop.log().clear();
    return out;
  }

  // The page text part of the newest page record: everything after line 4.
  std::string newestText() {
    const auto records = files(".txt");
    if (records.empty()) return "<none>";
    std::string content = readFile(records.back());
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) pos = content.find('\n', pos) + 1;
    return content.substr(pos);
  }

  platform::sim::SimDesktop desktop;
  TempFolder scratch{"lumaret-archiver"};
  fs::path root = scratch.path();
  fs::path dayFolder;
  std::map<uint32_t, std::shared_ptr<LumaretWindow>> records;
  ArchiveResult result;
};

TEST_F(ArchiverTest, FirstScreenshotIsArchivedWithItsPageRecord) {
  const CGImage pixels = imageWithHash(kBaseHash);
  addPage(kWindow, kChromePid, "Example \U0001F600 page ", "https://example.com/a?b=c",
          {"Hello", "world  of\npages"}, pixels);
  const std::string out = archive(kWindow);
  EXPECT_TRUE(result);
  EXPECT_EQ(out, "10000\n");

  // The files: one screenshot and one complete page record under the same stem.
  ASSERT_EQ(files(".png").size(), 1u);
  ASSERT_EQ(files(".txt").size(), 1u);
  EXPECT_EQ(allFiles().size(), 2u);
  const fs::path png = files(".png")[0];
  const fs::path txt = files(".txt")[0];
  EXPECT_EQ(png.stem(), txt.stem());
  const std::string stem = png.stem().string();
  EXPECT_EQ(stem.substr(0, 20), "2024-05-01T09:30:00Z");
  EXPECT_EQ(readFile(txt), "https://example.com/a?b=c\n20240501/" + stem +
                               "\n2024-05-01T09:30:00Z\nExample  page\nHello world of\npages");

  // The screenshot is the window's pixels, and the record keeps it as prevImage.
  const std::string pngBytes = readFile(png);
  const auto decoded =
      platform::decodePng(std::span(reinterpret_cast<const uint8_t*>(pngBytes.data()), pngBytes.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, pixels.rgba);
  EXPECT_EQ(std::string(record(kWindow)->prevImage.begin(), record(kWindow)->prevImage.end()), pngBytes);
  EXPECT_EQ(record(kWindow)->prevImageHash, kBaseHash);

  EXPECT_THAT(log(), ElementsAre(chrome("curr title: Example  page"),
                                 chrome("AXTitle: Example  page, SCTitle: Example  page"),
                                 capturer("Screenshot saved at: " + png.string()),
                                 chrome("Metadata saved at: " + txt.string())));
}

TEST_F(ArchiverTest, NearDuplicatesAreComparedWithTheLastArchivedScreenshot) {
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {"text"}, imageWithHash(kBaseHash));
  archive(kWindow);
  log();
  const struct {
    uint64_t hash;
    int distance;  // from the last archived screenshot
    bool archived;
  } steps[] = {
      {kBaseHash, 0, false},                // the same image again
      {flipBits(kBaseHash, 9), 9, false},   // below the threshold
      {flipBits(kBaseHash, 10), 10, true},  // 1 bit from the rejected one, 10 from the archived one
      {flipBits(kBaseHash, 1), 9, false},   // now compared with the one just archived
      {flipBits(kBaseHash, 20), 10, true},
  };
  size_t archivedPages = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.distance);
    setPixels(kWindow, imageWithHash(step.hash));
    const std::string out = archive(kWindow);
    const Line distance = utils("Hashed distance: " + std::to_string(step.distance) + ", Threshold: 10");
    if (step.archived) {
      ++archivedPages;
      EXPECT_EQ(out, "2\n");
      EXPECT_EQ(record(kWindow)->prevImageHash, step.hash);
      auto lines = log();
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[2], distance);
      EXPECT_EQ(lines[3].message.rfind("Screenshot saved at: ", 0), 0u);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_THAT(log(), ElementsAre(chrome("curr title: Page"), chrome("AXTitle: Page, SCTitle: Page"),
                                     distance, capturer("Close to duplicate image found, won't archive!"),
                                     capturer("no screenshot captured so abort archiving this time.")));
    }
    EXPECT_EQ(files(".png").size(), archivedPages);
    EXPECT_EQ(files(".txt").size(), archivedPages);
  }
  EXPECT_EQ(gVisitedURLs.size(), 1u);
}

TEST_F(ArchiverTest, NearDuplicatesAreNewViewsAtANewAddressOrUnderANewTitle) {
  SimAXElement web = addPage(kWindow, kChromePid, "Article one", "https://news.example/1", {"one"},
                             imageWithHash(kBaseHash));
  archive(kWindow);
  log();
  auto show = [&](const std::string& windowTitle, const std::string& pageTitle, const std::string& address,
                  uint64_t hash) {
    desktop.updateWindow(kWindow, [&](platform::sim::SimWindow& w) {
      w.title = windowTitle;
      w.windowListName = windowTitle;
    });
    web.set("AXTitle", pageTitle);
    web.url(address);
    setPixels(kWindow, imageWithHash(hash));
  };
  const std::string rtl = "\u05DE\u05D0\u05DE\u05E8";  // a Hebrew title
  const std::string address = "https://news.example/";
  const std::string app = "https://mail.example/";
  const char* const kAddress = "Close to duplicate image found, but the address changed: archiving!";
  const char* const kTitle = "Close to duplicate image found, but the title changed: archiving!";
  const char* const kSame = "Close to duplicate image found, won't archive!";
  const char* const kTicking =
      "Close to duplicate image found, only the title changed within a minute: won't archive yet!";
  const struct {
    std::string windowTitle;
    std::string pageTitle;
    std::string address;
    uint64_t hash;
    int distance;               // from the last archived screenshot
    std::chrono::seconds wait;  // before the pass, besides the pass's own five seconds
    const char* why;            // the decision's line; empty when the pixels alone decide
    bool archived;
  } steps[] = {
      // A new page of one layout under a new title, reached by a link.
      {"Article two", "Article two", address + "2", flipBits(kBaseHash, 3), 3, {}, kAddress, true},
      {"Article two", "Article two", address + "2", flipBits(kBaseHash, 5), 2, {}, kSame, false},
      {"Article two", "Article two", address + "2", flipBits(kBaseHash, 13), 10, {}, "", true},
      // Pages of one template that share their title.
      {"Handbook", "Handbook", address + "h1", flipBits(kBaseHash, 14), 1, {}, kAddress, true},
      {"Handbook", "Handbook", address + "h2", flipBits(kBaseHash, 15), 1, {}, kAddress, true},
      {rtl, rtl, address + "rtl", flipBits(kBaseHash, 16), 1, {}, kAddress, true},
      // Direction marks around the same title, in the window list or in the page, change nothing.
      {"\u200E\u202B" + rtl + "\u202C\u200E",
       rtl,
       address + "rtl",
       flipBits(kBaseHash, 16),
       0,
       {},
       kSame,
       false},
      {rtl, "\u202B" + rtl + "\u202C", address + "rtl", flipBits(kBaseHash, 16), 0, {}, kSame, false},
      // A one-page app: its views differ in the fragment alone, under one title.
      {"Inbox", "Inbox", app + "#/inbox", flipBits(kBaseHash, 17), 1, {}, kAddress, true},
      {"Inbox", "Inbox", app + "#/msg/1", flipBits(kBaseHash, 18), 1, {}, kAddress, true},
      // A countdown in the app.
      {"00:59", "00:59", app + "#/msg/2", flipBits(kBaseHash, 19), 1, {}, kAddress, true},
      // A title that ticks over the same picture: once a minute at most.
      {"00:58", "00:58", app + "#/msg/2", flipBits(kBaseHash, 19), 0, {}, kTicking, false},
      {"00:10", "00:10", app + "#/msg/2", flipBits(kBaseHash, 20), 1, std::chrono::seconds(45), kTicking,
       false},
      {"00:04", "00:04", app + "#/msg/2", flipBits(kBaseHash, 20), 1, std::chrono::seconds(1), kTitle, true},
      {"00:03", "00:03", app + "#/msg/2", flipBits(kBaseHash, 20), 0, {}, kTicking, false},
      // ...while a real change of the picture is kept at once.
      {"00:02", "00:02", app + "#/msg/2", flipBits(kBaseHash, 30), 10, {}, "", true},
      {"Tea is ready", "Tea is ready", app + "#/msg/2", flipBits(kBaseHash, 30), 0, {}, kTicking, false},
      // A page taken as it arrived, under its loading title: its own title is a new view at
      // once, what follows it the minute rule.
      {"Loading…", "Loading…", address + "spa", flipBits(kBaseHash, 31), 1, {}, kAddress, true},
      {"Inbox - Mail", "Inbox - Mail", address + "spa", flipBits(kBaseHash, 31), 0, {}, kTitle, true},
      {"Inbox (1) - Mail",
       "Inbox (1) - Mail",
       address + "spa",
       flipBits(kBaseHash, 31),
       0,
       {},
       kTicking,
       false},
  };
  size_t archivedPages = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.windowTitle + " " + step.address + " " + std::to_string(step.distance));
    show(step.windowTitle, step.pageTitle, step.address, step.hash);
    desktop.advance(step.wait);
    archive(kWindow);
    EXPECT_TRUE(result);
    const std::vector<Line> lines = log();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], utils("Hashed distance: " + std::to_string(step.distance) + ", Threshold: 10"));
    if (*step.why) {
      EXPECT_EQ(lines[3], capturer(step.why));
    }
    if (step.archived) {
      ++archivedPages;
      const auto records = files(".txt");
      ASSERT_EQ(records.size(), archivedPages);
      std::istringstream content(readFile(records.back()));
      std::string line;
      std::getline(content, line);
      EXPECT_EQ(line, step.address);
      for (int i = 0; i < 3; ++i) std::getline(content, line);
      EXPECT_EQ(line, step.windowTitle);
      EXPECT_EQ(record(kWindow)->prevImageTitle, step.windowTitle);
      EXPECT_EQ(record(kWindow)->prevImageAddress, step.address);
    }
    EXPECT_EQ(files(".png").size(), archivedPages);
  }
}

TEST_F(ArchiverTest, BrowsersOwnPagesLeaveNoFiles) {
  const fs::path appData = dayFolder.parent_path();
  const struct {
    std::string address;
    bool archived;
  } cases[] = {
      {"chrome://new-tab-page/", false},
      {"about:newtab", false},
      {"about:privatebrowsing", false},
      {"file://" + appData.string() + "/", false},
      {"file://" + (dayFolder / "x.png").string(), false},
      {"file:///tmp/elsewhere.html", true},
      {"https://example.com/about:", true},
  };
  uint32_t number = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string title = "Page " + std::to_string(number);
    addPage(number, kChromePid, title, c.address, {"text"}, imageWithHash(kBaseHash), "AXTitle",
            CGRectMake(number, 25, 64, 64));
    const size_t before = files(".png").size();
    archive(number);
    EXPECT_TRUE(result);
    EXPECT_EQ(files(".png").size(), before + (c.archived ? 1 : 0));
    EXPECT_EQ(files(".txt").size(), before + (c.archived ? 1 : 0));
    const std::vector<Line> lines = log();
    if (!c.archived) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), chrome("Browser's own page found, won't archive: " + c.address));
      EXPECT_TRUE(record(number)->prevImage.empty());
    }
    ++number;
  }
}

TEST_F(ArchiverTest, AMovedWindowIsMatchedAtItsNewFrame) {
  const platform::CGRect moved = CGRectMake(200, 125, 64, 64);
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {"text"}, imageWithHash(kBaseHash), "AXTitle",
          moved);
  // The pass hands the previous pass's description; the record holds this pass's.
  platform::BrowserWindow previous;
  previous.id = kWindow;
  previous.pid = kChromePid;
  previous.application = "Google Chrome";
  previous.frame = frameOf(kFrame);
  previous.title = "Page";
  platform::BrowserWindow current = previous;
  current.frame = frameOf(moved);
  record(kWindow)->window = current;
  result = archiveChromeWindow(previous, "20240501", dayFolder, record(kWindow));
  EXPECT_TRUE(result);
  EXPECT_EQ(files(".txt").size(), 1u);
  const std::vector<Line> lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      chrome("Window moved since the last pass, matched at its new frame")),
            lines.end());

  // A window whose accessible frame matches neither is still not archived.
  record(kWindow)->window->frame = frameOf(CGRectMake(300, 125, 64, 64));
  previous.frame = frameOf(CGRectMake(400, 125, 64, 64));
  setPixels(kWindow, imageWithHash(flipBits(kBaseHash, 30)));
  result = archiveChromeWindow(previous, "20240501", dayFolder, record(kWindow));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Can't find matching AXWindow for Page");
  EXPECT_EQ(files(".txt").size(), 1u);
}

TEST_F(ArchiverTest, FailedScreenshotsChangeNothing) {
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {"text"}, imageWithHash(kBaseHash));
  archive(kWindow);
  const platform::Data archived = record(kWindow)->prevImage;
  log();

  // The write fails: prevImage still holds the image on disk.
  setPixels(kWindow, imageWithHash(flipBits(kBaseHash, 12)));
  desktop.makeUnwritable(dayFolder);
  EXPECT_EQ(archive(kWindow), "");
  EXPECT_TRUE(result);
  auto lines = log();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], utils("Hashed distance: 12, Threshold: 10"));
  EXPECT_EQ(lines[3], capturer("Error saving screenshot: Permission denied", LogLevel::Error));
  EXPECT_EQ(lines[4], capturer("no screenshot captured so abort archiving this time."));
  EXPECT_EQ(record(kWindow)->prevImage, archived);
  EXPECT_EQ(record(kWindow)->prevImageHash, kBaseHash);
  desktop.makeWritable(dayFolder);

  // The capture fails.
  desktop.failCapture(kWindow, platform::Error{"SCStreamErrorDomain", -3801, "Capture failed"});
  EXPECT_EQ(archive(kWindow), "");
  EXPECT_THAT(log(), ElementsAre(chrome("curr title: Page"), chrome("AXTitle: Page, SCTitle: Page"),
                                 capturer("Failed to fetch screenshot.", LogLevel::Error),
                                 capturer("no screenshot captured so abort archiving this time.")));
  desktop.failCapture(kWindow, std::nullopt);

  // An image that cannot be encoded.
  setPixels(kWindow, CGImage{4, 4, {1, 2, 3}});
  archive(kWindow);
  lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], capturer("Error converting NSImage to PNG data", LogLevel::Error));
  EXPECT_EQ(files(".png").size(), 1u);
  EXPECT_EQ(files(".txt").size(), 1u);
  EXPECT_EQ(record(kWindow)->prevImage, archived);
}

TEST_F(ArchiverTest, AVisitedAddressKeepsOnlyTwoWords) {
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {"one two", "three"},
          imageWithHash(kBaseHash));
  addPage(18, kChromePid, "Page", "https://example.com/", {"four five six"},
          imageWithHash(flipBits(kBaseHash, 30)), "AXTitle", CGRectMake(100, 25, 64, 64));
  EXPECT_EQ(archive(kWindow), "10000\n");
  EXPECT_EQ(newestText(), "one two three");
  log();
  // The same address in another window.
  EXPECT_EQ(archive(18), "2\n");
  EXPECT_EQ(newestText(), "four five");
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      chrome("Url https://example.com/ already visited, don't save off-screen text again!")),
            lines.end());
}

TEST_F(ArchiverTest, WindowsWithoutAWebPageAndTheArchivesOwnPagesLeaveNoFiles) {
  const struct {
    std::string title;
    std::string address;
    const char* why;
  } cases[] = {
      // A browser's history manager or a dialog: a window with no web page in it.
      {"Library", "", "Window shows no web page, won't archive!"},
      // The archive server's pages, whatever their title.
      {"Privacy - lumaret", "http://127.0.0.1:5000/privacy?site=secret.example",
       "Lumaret's own page found, won't archive!"},
      {"Notes", "http://localhost:5000/search?q=notes#top", "Lumaret's own page found, won't archive!"},
  };
  uint32_t number = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    addPage(number, kChromePid, c.title, c.address, {"some", "words"}, imageWithHash(kBaseHash), "AXTitle",
            CGRectMake(number, 25, 64, 64));
    EXPECT_EQ(archive(number), "");
    EXPECT_TRUE(result);
    EXPECT_THAT(allFiles(), IsEmpty());
    EXPECT_TRUE(record(number)->prevImage.empty());
    const std::vector<Line> lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), chrome(c.why));
    for (const Line& line : lines) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line;
    ++number;
  }
  EXPECT_THAT(gVisitedURLs, IsEmpty());
}

TEST_F(ArchiverTest, TraceLinesStayOffStandardOutputUnlessAsked) {
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {"one two"}, imageWithHash(kBaseHash));
  setStandardOutputLines(false);
  EXPECT_EQ(archive(kWindow), "");
  EXPECT_EQ(files(".txt").size(), 1u);
  const auto lines = log();
  EXPECT_EQ(lines.back(), chrome("Metadata saved at: " + files(".txt").back().string()));
}

TEST_F(ArchiverTest, PageTextIsCutAtTheWordLimitAndSplitAtSpacesOnly) {
  std::string many;
  for (int i = 0; i < 12'000; ++i) many += "w" + std::to_string(i) + " ";
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {many}, imageWithHash(kBaseHash));
  archive(kWindow);
  const std::string text = newestText();
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 9'999);
  EXPECT_EQ(text.substr(text.size() - 6), " w9999");

  const struct {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"   two    words   ", 10000, "two words"},
      {"a line\nbreak stays\r\nin words", 10000, "a line\nbreak stays\r\nin words"},
      {"tab\tis\u00A0not a separator", 10000, "tab\tis\u00A0not a separator"},
      {"one two three", 2, "one two"},
      {"one", 2, "one"},
      {"", 10000, ""},
      {"     ", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_words(c.text, c.limit), c.expected) << c.text;
}

TEST_F(ArchiverTest, FirefoxGoesThroughTheSafariVariant) {
  addPage(kWindow, kFirefoxPid, "Fox page", "https://mozilla.example/", {"fox"}, imageWithHash(kBaseHash),
          "AXDescription");
  EXPECT_EQ(archive(kWindow, ArchiverVariant::safari), "10000\n");
  EXPECT_TRUE(result);
  const auto txt = files(".txt");
  ASSERT_EQ(txt.size(), 1u);
  EXPECT_EQ(readFile(txt[0]).substr(0, 25), "https://mozilla.example/\n");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 3u);  // no "curr title" line
  EXPECT_EQ(lines[0], safari("AXTitle: Fox page, SCTitle: Fox page"));
  EXPECT_EQ(lines[2], safari("Metadata saved at: " + txt[0].string()));
}

TEST_F(ArchiverTest, WindowsThatCannotBeMatchedFailWithTheirMessage) {
  // Closed since the enumeration: passed over without a word.
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {}, imageWithHash(kBaseHash));
  desktop.updateWindow(kWindow, [](auto& w) { w.inWindowList = false; });
  EXPECT_EQ(archive(kWindow), "");
  EXPECT_TRUE(result);
  EXPECT_THAT(log(), IsEmpty());

  // No window name in the window list.
  desktop.updateWindow(kWindow, [](auto& w) {
    w.inWindowList = true;
    w.windowListName.reset();
  });
  archive(kWindow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Can't get pid and windowName");

  // A process without accessibility.
  desktop.updateWindow(kWindow, [](auto& w) { w.windowListName = "Page"; });
  desktop.accessibility().removeApplication(kChromePid);
  archive(kWindow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Can't find AXWindows for the application");

  // No accessibility window with this frame: the Safari variant also prints the message.
  desktop.accessibility().application(kChromePid);
  EXPECT_EQ(archive(kWindow, ArchiverVariant::chrome), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Can't find matching AXWindow for Page");
  EXPECT_EQ(archive(kWindow, ArchiverVariant::safari), "Can't find matching AXWindow for Page\n");
  EXPECT_EQ(result.error().message, "Can't find matching AXWindow for Page");
  EXPECT_THAT(allFiles(), IsEmpty());
  EXPECT_TRUE(record(kWindow)->prevImage.empty());
}

TEST_F(ArchiverTest, AFullDiskLosesThePageRecordButNothingElse) {
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {"text"}, imageWithHash(kBaseHash));
  desktop.makeFull(dayFolder);
  EXPECT_EQ(archive(kWindow), "10000\n");
  EXPECT_TRUE(result);
  // The screenshot is there; no record, complete or partial.
  ASSERT_EQ(files(".png").size(), 1u);
  EXPECT_EQ(allFiles().size(), 1u);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].category, "GetChromeContent");
  EXPECT_EQ(lines[3].level, LogLevel::Error);
  EXPECT_THAT(lines[3].message, ::testing::HasSubstr("No space left on device"));
  EXPECT_EQ(lines[4].message.rfind("Metadata saved at: ", 0), 0u);

  // Space again: the next different page is recorded as usual.
  desktop.makeNotFull(dayFolder);
  setPixels(kWindow, imageWithHash(flipBits(kBaseHash, 15)));
  archive(kWindow);
  EXPECT_EQ(files(".txt").size(), 1u);
  EXPECT_EQ(allFiles().size(), 3u);
}

// The archiver hashes captured pixels and keeps the hash; hashing the encoded images
// instead, as the facility does, must give every decision and every line unchanged.
TEST_F(ArchiverTest, HashingPixelsDecidesAsHashingEncodedImages) {
  std::mt19937_64 rng(5);
  std::vector<CGImage> images;
  for (int i = 0; i < 12; ++i) {
    const uint64_t hash = flipBits(kBaseHash, int(rng() % 16));
    images.push_back(imageWithHash(hash));
  }
  // Photographic noise, where every pixel matters.
  images.push_back(platform::sim::noiseImage(48, 40, 1));
  images.push_back(platform::sim::noiseImage(48, 40, 1));
  images.push_back(platform::sim::noiseImage(48, 40, 2));
  addPage(kWindow, kChromePid, "Page", "https://example.com/", {"text"}, images[0]);

  platform::Data previousEncoded;
  for (const CGImage& image : images) {
    setPixels(kWindow, image);
    archive(kWindow);
    std::vector<Line> fast;
    for (const Line& l : log())
      if (l.category == "Utils" || l.message.rfind("Close", 0) == 0) fast.push_back(l);

    // The reference: encode, then hash both encoded images.
    const auto encoded = platform::encodePng(platform::PixelView{image.rgba.data(), uint32_t(image.width),
                                                                 uint32_t(image.height), image.width * 4,
                                                                 platform::PixelFormat::RGBA8});
    ASSERT_TRUE(encoded);
    std::vector<Line> reference;
    bool archived = true;
    if (!previousEncoded.empty()) {
      archived = !isSimilarImage(previousEncoded, *encoded);
      reference = log();
      if (!archived) reference.push_back(capturer("Close to duplicate image found, won't archive!"));
    }
    if (archived) previousEncoded = *encoded;
    EXPECT_EQ(fast, reference);
    EXPECT_EQ(record(kWindow)->prevImage, previousEncoded);
  }
}

TEST_F(ArchiverTest, ScenesDescribeAccessibilityTrees) {
  const fs::path pngFile = root / "page.png";
  {
    const auto png = platform::encodePng(testing::imageWithHash(kBaseHash, 2, 2).view());
    std::ofstream(pngFile, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
  }
  const std::string scene = R"({
    "applications": [{"name": "Safari", "pid": 600, "accessibility": {"AXTitle": "Safari"}}],
    "windows": [{
      "number": 30, "pid": 600, "title": "Scene page", "frame": [5, 30, 64, 64],
      "pixels": {"png": "page.png"},
      "accessibility": {"AXChildren": [{"AXRole": "AXGroup", "AXChildren": [{
        "AXRole": "AXWebArea", "AXDescription": "Scene page", "AXURL": {"url": "https://scene.example/"},
        "AXChildren": ["Words from", {"AXRole": "AXLink", "AXChildren": ["the scene"]}]}]}]}
    }]
  })";
  ASSERT_TRUE(platform::sim::loadScene(desktop, scene, root).has_value());
  EXPECT_EQ(archive(30, ArchiverVariant::safari), "10000\n");
  EXPECT_TRUE(result);
  EXPECT_EQ(newestText(), "Words from the scene");
  EXPECT_EQ(readFile(files(".txt")[0]).substr(0, 23), "https://scene.example/\n");

  // A malformed tree is refused and changes nothing.
  const auto before = desktop.windows().size();
  const auto bad = platform::sim::loadScene(
      desktop, R"({"windows": [{"number": 31, "pid": 600, "accessibility": {"AXFrame": {"what": 1}}}]})",
      root);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(desktop.windows().size(), before);
}

}  // namespace
}  // namespace lumaret

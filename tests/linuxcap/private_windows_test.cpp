// Private windows of real browsers on a real (headless) desktop are never captured: a Chromium
// incognito window and a Firefox private window, each lying over a normal window of its browser
// that is still archived, focused and not. Password fields of the normal pages stay out of
// their page text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "capture/app_data.h"
#include "capture/capture_cycle.h"
#include "capture/privacy_filter.h"
#include "page_server.h"
#include "platform/linux/atspi_reader.h"
#include "platform/linux/linux_desktop.h"
#include "platform/log.h"
#include "platform/screen_capture.h"
#include "platform/sim/memory_log_sink.h"
#include "startup.h"
#include "support/headless_desktop.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linuxdesk::AtspiReader;
using linuxdesk::AtspiRef;
using testing::HeadlessDesktop;
using testing::PageServer;

std::string page(const std::string& title, const std::string& word, const std::string& colour) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>" + title +
         "</title></head><body style='background:" + colour + "'><h1>" + title + "</h1><p>The word here is " +
         word +
         ".</p><form><input type='password' value='hunter2secret'> <input type='text' "
         "value='plainfield'></form>"
         "</body></html>";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Window {
  std::string title;  // as the pass sees it, the browser's suffix removed
  std::string url;
  std::optional<platform::SCWindow> listed;
};

std::string describe(const std::vector<Window>& windows) {
  std::string out;
  for (const Window& w : windows) {
    out += w.title +
           (w.listed ? " at " + std::to_string(int(w.listed->frame.origin.x)) + "," +
                           std::to_string(int(w.listed->frame.origin.y))
                     : std::string(" not ready")) +
           "; ";
  }
  return out;
}

class PrivateWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) << error;
    ASSERT_TRUE(desktop_.start(1600, 1000, &error)) << error;
  }

  // Whether every window is listed and its page is readable at its place.
  bool allReady(std::vector<Window>& windows) {
    auto content = platform::screenCapture().getShareableContent(false, true);
    if (!content) return false;
    std::lock_guard lock(AtspiReader::mutex());
    for (Window& w : windows) {
      w.listed.reset();
      for (const platform::SCWindow& s : content->windows)
        if (s.title == w.title && s.owningApplication) w.listed = s;
      if (!w.listed) return false;
      auto app = AtspiReader::applicationForPid(w.listed->owningApplication->processID);
      if (!app) return false;
      AtspiReader::touch(app->app);
      bool loaded = false;
      for (AtspiRef& frame : AtspiReader::frames(app->app)) {
        auto r = AtspiReader::screenExtents(frame);
        const platform::CGRect& f = w.listed->frame;
        if (!r || r->x != f.origin.x || r->y != f.origin.y || r->width != f.size.width ||
            r->height != f.size.height)
          continue;
        auto doc = AtspiReader::activeDocument(frame);
        loaded = loaded || (doc && AtspiReader::documentInfo(*doc).url == w.url);
      }
      if (!loaded) return false;
    }
    return true;
  }

  void place(uint32_t id, int x, int y, int w, int h) {
    desktop_.run({"xdotool", "windowsize", std::to_string(id), std::to_string(w), std::to_string(h),
                  "windowmove", std::to_string(id), std::to_string(x), std::to_string(y)});
  }

  void TearDown() override { desktop_.stop(); }

  HeadlessDesktop desktop_;
  PageServer pages_;
};

TEST_F(PrivateWindows, AreSkippedFocusedOrNotWhileTheNormalWindowsBelowAreArchived) {
  pages_.set("/chromium.html", page("Open Chromium Page", "heliotrope", "#ddeeff"));
  pages_.set("/incognito.html", page("Incognito Secret Page", "quicksilver", "#ffeedd"));
  pages_.set("/firefox.html", page("Open Firefox Page", "marigold", "#eeffdd"));
  pages_.set("/private.html", page("Private Secret Page", "nightshade", "#ffddee"));
  ASSERT_TRUE(pages_.start());
  // The clear texts, which the real run's sink never keeps. Declared first so that it outlives
  // the run, which logs while it winds down.
  platform::MemoryLogSink kept;
  auto run = RunPlatform::assemble({});
  ASSERT_TRUE(run) << run.error().localizedDescription;
  platform::Platform withKeptLog = (*run)->platform();
  withKeptLog.log = &kept;
  platform::InstalledPlatform installed(withKeptLog);
  privacyFilter() = PrivacyFilter{};

  std::vector<Window> windows = {{"Open Chromium Page", pages_.url("/chromium.html"), {}},
                                 {"Incognito Secret Page", pages_.url("/incognito.html"), {}},
                                 {"Open Firefox Page", pages_.url("/firefox.html"), {}},
                                 {"Private Secret Page", pages_.url("/private.html"), {}}};
  ASSERT_GT(desktop_.launchChromium(windows[0].url, 0, 0, 800, 700), 0);
  std::vector<Window> first(windows.begin(), windows.begin() + 1);
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return allReady(first); }, 90s))
      << "Chromium never became readable";
  ASSERT_TRUE(desktop_.openChromiumIncognitoWindow(windows[1].url));
  ASSERT_GT(desktop_.launchFirefox(windows[2].url), 0);
  std::vector<Window> normal = {windows[0], windows[2]};
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return allReady(normal); }, 90s))
      << "Firefox never became readable";
  ASSERT_TRUE(desktop_.openFirefoxPrivateWindow(windows[3].url));
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return allReady(windows); }, 90s))
      << "a private window never showed";

  // Each private window lies over its browser's normal window.
  place(windows[0].listed->windowID, 0, 0, 800, 700);
  place(windows[1].listed->windowID, 300, 150, 800, 700);
  place(windows[2].listed->windowID, 800, 0, 780, 700);
  place(windows[3].listed->windowID, 700, 250, 800, 700);
  // The window manager's decorations shift a decorated window's client area a little.
  auto near = [](double at, double wanted) { return at >= wanted - 30 && at <= wanted + 30; };
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] {
        return allReady(windows) && near(windows[1].listed->frame.origin.x, 300) &&
               near(windows[3].listed->frame.origin.x, 700);
      },
      60s))
      << "the private windows never took their places: " << describe(windows);
  EXPECT_FALSE(windows[0].listed->isPrivate);
  EXPECT_TRUE(windows[1].listed->isPrivate) << "Chromium's incognito window was not recognised";
  EXPECT_FALSE(windows[2].listed->isPrivate);
  EXPECT_TRUE(windows[3].listed->isPrivate) << "Firefox's private window was not recognised";

  // A pass with each private window focused, then with the normal windows in front.
  for (uint32_t focused :
       {windows[1].listed->windowID, windows[3].listed->windowID, windows[0].listed->windowID}) {
    desktop_.run({"xdotool", "windowactivate", "--sync", std::to_string(focused)});
    capturePass();
  }

  std::optional<platform::Path> appData = getAppDataFolder();
  ASSERT_TRUE(appData);
  std::set<std::string> archivedTitles;
  int screenshots = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*appData)) {
    if (entry.path().extension() == ".png") ++screenshots;
    if (entry.path().extension() != ".txt") continue;
    const std::string record = readFile(entry.path());
    EXPECT_EQ(record.find("Secret"), std::string::npos) << record.substr(0, 200);
    for (const char* word : {"quicksilver", "nightshade", "hunter2secret", "\xE2\x80\xA2", "\xE2\x97\x8F"})
      EXPECT_EQ(record.find(word), std::string::npos) << "a page record holds " << word;
    EXPECT_NE(record.find("plainfield"), std::string::npos) << "the plain text field is page text";
    const size_t l3 = record.find('\n', record.find('\n', record.find('\n') + 1) + 1);
    archivedTitles.insert(record.substr(l3 + 1, record.find('\n', l3 + 1) - l3 - 1));
  }
  EXPECT_EQ(archivedTitles, (std::set<std::string>{"Open Chromium Page", "Open Firefox Page"}));
  EXPECT_EQ(screenshots, 2) << "only the normal windows have screenshots";

  int skipped = 0;
  for (const auto& record : kept.records()) {
    skipped += record.message == "Private window skipped, won't archive!";
    EXPECT_EQ(record.message.find("Secret"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("incognito.html"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("private.html"), std::string::npos) << record.message;
  }
  EXPECT_EQ(skipped, 6) << "both private windows, in each of three passes";
}

}  // namespace
}  // namespace lumaret

// The simulated desktop's browser windows, pages and pictures, read through the families the
// capture uses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/browser_windows.h"
#include "platform/document_text.h"
#include "platform/pages.h"
#include "platform/sim/sim_desktop.h"
#include "platform/window_capture.h"

namespace lumaret::platform::sim {
namespace {

using Kind = SimNode::Kind;
using Runs = std::vector<std::string>;

const std::string kObject(kObjectReplacement);

Runs runsOf(SimPage page) {
  SimDesktop desktop;
  desktop.addApplication({"Chromium", 10, ""});
  SimWindow window = makeWindow(1, 10, "Page");
  window.page = std::move(page);
  desktop.addWindow(window);
  desktop.install();
  BrowserWindow listed;
  listed.id = 1;
  PageReading reading = pages().read(listed);
  EXPECT_TRUE(reading);
  return reading ? reading->textRuns : Runs{};
}

TEST(SimPagesTest, TextRunsFollowTheDocument) {
  struct Case {
    const char* name;
    std::function<void(SimPage&)> build;
    Runs runs;
  } cases[] = {
      {"a link stands inside its paragraph",
       [](SimPage& p) {
         std::uint32_t paragraph = p.add(0, Kind::text, "Read the " + kObject + " now, " + kObject);
         p.add(paragraph, Kind::text, "manual");
         p.add(paragraph, Kind::text, "then");
       },
       {"Read the ", "manual", " now, ", "then"}},
      {"an iframe's document comes in its place",
       [](SimPage& p) {
         p.add(0, Kind::text, "Before");
         std::uint32_t frame = p.add(0, Kind::group);
         p.add(p.add(frame, Kind::text, ""), Kind::text, "below an empty text");
         p.add(frame, Kind::text, "Inside");
         p.add(0, Kind::text, "After");
       },
       {"Before", "below an empty text", "Inside", "After"}},
      {"a password field gives nothing, not even below it",
       [](SimPage& p) {
         p.add(0, Kind::text, "User");
         std::uint32_t field = p.add(0, Kind::password, "hunter2");
         p.add(field, Kind::text, "\u2022\u2022\u2022");
         p.add(0, Kind::text, "Sign in");
       },
       {"User", "Sign in"}},
      {"right-to-left and CJK texts stay as they are",
       [](SimPage& p) {
         p.add(0, Kind::text, "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD");
         p.add(0, Kind::text, "\u65E5\u672C\u8A9E\u306E\u30DA\u30FC\u30B8");
       },
       {"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", "\u65E5\u672C\u8A9E\u306E\u30DA\u30FC\u30B8"}},
      {"a mark without its object stands for nothing",
       [](SimPage& p) {
         std::uint32_t one = p.add(0, Kind::text, "a" + kObject + "b" + kObject);
         p.add(one, Kind::text, "x");
       },
       {"a", "x", "b"}},
  };
  for (const Case& c : cases) {
    SimPage page;
    page.add(0, Kind::group);
    c.build(page);
    EXPECT_EQ(runsOf(page), c.runs) << c.name;
  }
}

TEST(SimPagesTest, AVeryDeepPageIsReadWithoutRecursion) {
  SimPage page;
  std::uint32_t node = page.add(0, Kind::group);
  for (int i = 0; i < 200000; ++i) node = page.add(node, Kind::group);
  page.add(node, Kind::text, "bottom");
  EXPECT_EQ(runsOf(page), Runs{"bottom"});
}

TEST(SimBrowserWindowsTest, ListsBrowserWindowsFrontToBackWithWhatTheDesktopSays) {
  SimDesktop desktop;
  desktop.addApplication({"Chromium", 10, ""});
  desktop.addApplication({"Firefox", 20, ""});
  desktop.addApplication({"Terminal", 30, ""});
  desktop.addWindow(makeWindow(5, 20, "Front", CGRectMake(10, 20, 300, 200)));
  desktop.addWindow(makeWindow(6, 30, "Not a browser"));
  SimWindow secret = makeWindow(7, 10, "Secret");
  secret.isPrivate = true;
  desktop.addWindow(secret);
  SimWindow hidden = makeWindow(8, 10, "Hidden");
  hidden.onScreen = false;
  hidden.onOtherWorkspace = true;
  desktop.addWindow(hidden);
  desktop.install();

  auto listed = browserWindows().list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  const BrowserWindow& front = (*listed)[0];
  EXPECT_EQ(front.id, 5u);
  EXPECT_EQ(front.pid, 20);
  EXPECT_EQ(front.browser, BrowserFamily::firefox);
  EXPECT_EQ(front.application, "Firefox");
  EXPECT_EQ(front.title, "Front");
  EXPECT_EQ(front.frame, (WindowFrame{10, 20, 300, 200}));
  EXPECT_FALSE(front.isPrivate || front.minimised || !front.onCurrentWorkspace);
  EXPECT_EQ((*listed)[1].browser, BrowserFamily::chromium);
  EXPECT_TRUE((*listed)[1].isPrivate);
  EXPECT_TRUE((*listed)[2].minimised);
  EXPECT_FALSE((*listed)[2].onCurrentWorkspace);

  desktop.failEnumeration(Error{"sim", 1, "no desktop"});
  auto failed = browserWindows().list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().localizedDescription, "no desktop");
}

TEST(SimWindowCaptureTest, GivesThePixelsOrWhyNot) {
  SimDesktop desktop;
  desktop.addApplication({"Chromium", 10, ""});
  SimWindow shown = makeWindow(1, 10, "Shown", CGRectMake(0, 0, 4, 3));
  shown.pixels = solidImage(4, 3, 0x336699);
  desktop.addWindow(shown);
  SimWindow minimised = makeWindow(2, 10, "Minimised");
  minimised.onScreen = false;
  desktop.addWindow(minimised);
  desktop.addWindow(makeWindow(3, 10, "Refused"));
  desktop.failCapture(3, Error{"sim", 2, "refused"});
  desktop.install();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto capture = [&](WindowId id) {
    BrowserWindow window;
    window.id = id;
    return windowCapture().capture(window, deadline);
  };
  WindowPicture picture = capture(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ((*picture)->width, 4u);
  EXPECT_EQ((*picture)->height, 3u);
  EXPECT_EQ((*picture)->rgba[0], 0x33);
  EXPECT_EQ(capture(2).error(), CaptureFailure::stale);
  EXPECT_EQ(capture(3).error(), CaptureFailure::refused);
  EXPECT_EQ(capture(4).error(), CaptureFailure::gone);
  EXPECT_EQ(desktop.captureCount(1), 1);
}

}  // namespace
}  // namespace lumaret::platform::sim

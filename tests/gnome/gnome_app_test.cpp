// Lumaret on GNOME, end to end: headless GNOME Shell with Lumaret's extension, native Wayland
// Chromium and Firefox, and the real application started as a user starts it. It must archive
// both browsers' pages through the extension and AT-SPI; archive what a covered window shows
// now, not what it showed before it was covered; pass over a minimised window without holding
// the others up; stop capturing when paused from its item in the top bar (which then says until
// when) and go on when told to; and the real server must then find words that only the pages'
// pixels show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../wayland/desktop_pages.h"
#include "platform/gnome/shell_extension.h"
#include "support/gnome_desktop.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using GnomeSession = testing::GnomeDesktop;

// The shell's window whose title holds `title`, as a JavaScript expression (null when none).
std::string windowTitled(const std::string& title) {
  return "global.get_window_actors().map(a => a.get_meta_window()).find(w => (w.get_title() || "
         "'').includes('" +
         title + "'))";
}

// Lumaret's item in the top bar, as a JavaScript expression.
constexpr const char* kItem = "Main.panel.statusArea['lumaret@lumaret.app']";

// What the capture loop logs when a pause ends it (it logs the same at a quit).
constexpr const char* kLoopEnded = "Error starting screen capture";

// Opens the item's menu and activates its entry `title`, as a click does.
std::string activateEntry(const std::string& title) {
  return std::string("(() => { const item = ") + kItem +
         "; if (!item) return false; item.menu.open(); const entry = item.menu._getMenuItems().find(i => "
         "i.label && i.label.text === '" +
         title + "'); if (!entry) return false; entry.activate(null); return true; })()";
}

// How many of the log's lines after the last one holding `after` hold `text` (all of them for an
// empty `text`); -1 when no line holds `after`.
int linesAfter(const fs::path& log, const std::string& after, const std::string& text) {
  std::ifstream in(log);
  std::string line;
  int count = -1;
  while (std::getline(in, line)) {
    if (line.find(after) != std::string::npos)
      count = 0;
    else if (count >= 0 && line.find(text) != std::string::npos)
      ++count;
  }
  return count;
}

TEST(GnomeDesktopApp, TheRealApplicationArchivesCoveredWindowsPassesOverMinimisedOnesAndPausesFromTheTopBar) {
  if (!GnomeSession::missingPrograms().empty())
    GTEST_SKIP() << "GNOME Shell or the browsers are not installed";
  std::string error;
  ASSERT_TRUE(GnomeSession::becomeUnprivileged(&error)) << error;
  const fs::path lumaret = LUMARET_APP_PATH;
  ASSERT_TRUE(fs::exists(lumaret)) << lumaret;
  GnomeSession session;
  // The extension answers the executable of the build tree as it answers the installed one.
  ASSERT_TRUE(
      session.start({.extensionDir = LUMARET_EXTENSION_DIR, .extraCallers = {lumaret.string()}}, &error))
      << error;
  auto eval = [&](const std::string& script) { return session.eval(script).value_or("(threw)"); };
  auto holds = [&](const std::string& script) { return eval(script) == "true"; };

  testing::DesktopPages pages;
  // Both pages change when the test says so, through their state on the page server.
  pages.set("/chromium.html", testing::changingCanvasPage(testing::kChromiumTitle,
                                                          testing::kChromiumPixelWord, "/chromium-state"));
  pages.set("/firefox.html", testing::changingCanvasPage(testing::kFirefoxTitle, testing::kFirefoxPixelWord,
                                                         "/firefox-state"));
  ASSERT_TRUE(pages.start());
  ASSERT_GT(session.launchChromium(pages.url("/chromium.html"), 900, 700), 0);
  ASSERT_GT(session.launchFirefox(pages.url("/firefox.html")), 0);
  // Both windows show their pages before Lumaret starts: a window caught while it loads would be
  // archived under another title, and its page a moment later passed over as a near-duplicate.
  for (const char* title : {testing::kChromiumTitle, testing::kFirefoxTitle})
    ASSERT_TRUE(GnomeSession::waitUntil([&] { return holds("!!" + windowTitled(title)); }, 120s))
        << title << " never showed";

  const pid_t app = session.launch({lumaret.string(), "--verbose"}, "lumaret");
  ASSERT_GT(app, 0);
  const fs::path appData = fs::path(session.home()) / ".local/share/lumaret/AppData";
  const fs::path log = fs::path(session.home()).parent_path() / "logs/lumaret.log";
  auto logText = [&] {
    std::ostringstream text;
    text << std::ifstream(log).rdbuf();
    return text.str();
  };
  std::map<std::string, fs::path> records;  // title -> page record
  auto archived = [&](const std::string& title) {
    return GnomeSession::waitUntil(
        [&] {
          records = testing::pageRecordsIn(appData);
          return records.count(title) > 0;
        },
        120s);
  };
  for (const char* title : {testing::kChromiumTitle, testing::kFirefoxTitle})
    ASSERT_TRUE(archived(title)) << title << " was not archived; the application's log:\n" << logText();
  for (const auto& [title, record] : records) {
    SCOPED_TRACE(title);
    EXPECT_TRUE(fs::exists(fs::path(record).replace_extension(".png")));
  }

  // Covered: Firefox maximised over the whole of Chromium, then Chromium's page changes. Its
  // capture must show the new page (the word is found by OCR at the end), not old pixels.
  ASSERT_TRUE(holds("(() => { const w = " + windowTitled(testing::kFirefoxTitle) +
                    "; w.maximize(3); w.activate(global.get_current_time()); return true; })()"));
  ASSERT_TRUE(GnomeSession::waitUntil(
      [&] {
        return holds(
            "(() => { const f = " + windowTitled(testing::kFirefoxTitle) +
            ", c = " + windowTitled(testing::kChromiumTitle) +
            "; const a = f.get_frame_rect(), b = c.get_frame_rect(); const order = "
            "global.display.sort_windows_by_stacking([f, c]); return order[1] === f && a.x <= b.x && "
            "a.y <= b.y && a.x + a.width >= b.x + b.width && a.y + a.height >= b.y + b.height; })()");
      },
      30s))
      << "Firefox does not cover Chromium";
  const std::string coveredTitle = "Chromium Covered Page";
  pages.set("/chromium-state", coveredTitle + "|pistachio");
  ASSERT_TRUE(archived(coveredTitle)) << "the covered window's new page was not archived; the log:\n"
                                      << logText();

  // Minimised: Chromium's page changes again once its window is minimised. The window is passed
  // over, and Firefox's next page is archived all the same.
  ASSERT_TRUE(holds("(() => { " + windowTitled(coveredTitle) + ".minimize(); return true; })()"));
  ASSERT_TRUE(GnomeSession::waitUntil([&] { return holds(windowTitled(coveredTitle) + ".minimized"); }, 30s));
  const std::string minimisedTitle = "Chromium Minimised Page";
  pages.set("/chromium-state", minimisedTitle + "|walnut");
  ASSERT_TRUE(GnomeSession::waitUntil([&] { return holds("!!" + windowTitled(minimisedTitle)); }, 60s))
      << "the minimised page did not change its title";
  const std::string secondTitle = "Firefox Second Page";
  pages.set("/firefox-state", secondTitle + "|quince");
  ASSERT_TRUE(archived(secondTitle)) << "a minimised window held the others up; the log:\n" << logText();
  EXPECT_EQ(records.count(minimisedTitle), 0u) << "the minimised window was captured";

  // Paused from the top bar, as a user pauses: for an hour, so the bar says until when.
  ASSERT_TRUE(GnomeSession::waitUntil([&] { return holds("!!" + std::string(kItem)); }, 30s))
      << "Lumaret's item is not in the top bar";
  ASSERT_TRUE(holds(activateEntry("Pause for an hour")));
  ASSERT_TRUE(GnomeSession::waitUntil(
      [&] {
        return holds(std::string("(() => { const i = ") + kItem +
                     "; return i._lumaretState === 'paused' && i._lumaretLabel.visible && "
                     "i._lumaretLabel.text.startsWith('Paused until '); })()");
      },
      30s))
      << "the top bar does not show the pause and its end";
  // The capture loop ends: after that nothing captures until capture is started again.
  ASSERT_TRUE(GnomeSession::waitUntil([&] { return linesAfter(log, kLoopEnded, "") >= 0; }, 60s))
      << "the capture loop went on after the pause; the log:\n"
      << logText();
  // A page that keeps changing while paused, for several passes' time: it is never archived.
  const std::string tickingTitle = "Firefox Paused Page";
  pages.set("/firefox-state", "tick:" + tickingTitle);
  ASSERT_TRUE(GnomeSession::waitUntil(
      [&] {
        return holds("(() => { const w = " + windowTitled(tickingTitle + " ") +
                     "; return !!w && parseInt(w.get_title().split('" + tickingTitle + " ')[1]) >= 24; })()");
      },
      120s))
      << "the page did not tick";
  const std::string resumedTitle = "Firefox Resumed Page";
  pages.set("/firefox-state", resumedTitle + "|plum");
  ASSERT_TRUE(GnomeSession::waitUntil([&] { return holds("!!" + windowTitled(resumedTitle)); }, 60s));
  records = testing::pageRecordsIn(appData);
  for (const auto& [title, record] : records) {
    EXPECT_EQ(title.find(tickingTitle), std::string::npos) << "archived while paused: " << title;
    EXPECT_NE(title, resumedTitle) << "archived while paused";
  }
  EXPECT_EQ(linesAfter(log, kLoopEnded, "Start Screen Capturing"), 0) << "a pass ran while paused";

  // Capture again from the top bar: the page shown now is archived.
  ASSERT_TRUE(holds(activateEntry("Capture")));
  ASSERT_TRUE(GnomeSession::waitUntil(
      [&] {
        return holds(std::string(kItem) + "._lumaretState === 'capturing' && !" + kItem +
                     "._lumaretLabel.visible");
      },
      30s));
  ASSERT_TRUE(archived(resumedTitle)) << "capture did not resume; the log:\n" << logText();
  session.end(app);

  // The real server reads the screenshots: words drawn only on canvases are found by OCR, the
  // covered window's new word at its page.
  testing::expectPixelWordsFound(session, appData, pages, {{"pistachio", "/chromium.html"}});
}

}  // namespace
}  // namespace lumaret

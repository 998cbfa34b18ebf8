// Lumaret on GNOME, end to end: headless GNOME Shell with Lumaret's extension, native Wayland
// Chromium and Firefox, and the real application started as a user starts it. It must archive
// both browsers' pages through the extension and AT-SPI, and the real server must then find
// words that only the pages' pixels show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../wayland/desktop_pages.h"
#include "platform/gnome/shell_extension.h"
#include "support/gnome_desktop.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using GnomeSession = testing::GnomeDesktop;

TEST(GnomeDesktopApp, TheRealApplicationArchivesBothBrowsers) {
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

  testing::DesktopPages pages;
  ASSERT_TRUE(pages.start());
  ASSERT_GT(session.launchChromium(pages.url("/chromium.html"), 900, 700), 0);
  ASSERT_GT(session.launchFirefox(pages.url("/firefox.html")), 0);
  // Both windows show their pages before Lumaret starts: a window caught while it loads would be
  // archived under another title, and its page a moment later passed over as a near-duplicate.
  for (const char* title : {testing::kChromiumTitle, testing::kFirefoxTitle})
    ASSERT_TRUE(GnomeSession::waitUntil(
        [&] {
          return session.eval(
                     "global.get_window_actors().some(a => (a.get_meta_window().get_title() || "
                     "'').includes('" +
                     std::string(title) + "'))") == "true";
        },
        120s))
        << title << " never showed";

  const pid_t app = session.launch({lumaret.string(), "--verbose"}, "lumaret");
  ASSERT_GT(app, 0);
  const fs::path appData = fs::path(session.home()) / ".local/share/lumaret/AppData";
  std::map<std::string, fs::path> records;  // title -> page record
  const bool both = GnomeSession::waitUntil(
      [&] {
        records = testing::pageRecordsIn(appData);
        return records.count(testing::kChromiumTitle) && records.count(testing::kFirefoxTitle);
      },
      120s);
  if (!both) {
    std::ifstream log(fs::path(session.home()).parent_path() / "logs/lumaret.log");
    FAIL() << "the application did not archive both pages; its log:\n" << log.rdbuf();
  }
  for (const auto& [title, record] : records) {
    SCOPED_TRACE(title);
    EXPECT_TRUE(fs::exists(fs::path(record).replace_extension(".png")));
  }
  session.end(app);

  // The real server reads both screenshots: words drawn only on canvases are found by OCR.
  testing::expectPixelWordsFound(session, appData, pages);
}

}  // namespace
}  // namespace lumaret

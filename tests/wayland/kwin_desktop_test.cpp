// Lumaret on KDE Plasma, end to end: headless KWin (with its permission checks on) as an
// unprivileged user in a private network namespace, native Wayland Chromium and Firefox, and the
// real application started as a user starts it. It must obtain the right to capture on its own
// (its desktop file), archive both browsers' pages, pass over a minimised window without
// waiting on it, and the real server must then find words that only the pages' pixels show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "db/database.h"
#include "desktop_pages.h"
#include "platform/kwin/kwin_permission.h"
#include "platform/kwin/kwin_session.h"
#include "wayland_session.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaylandSession;

// Runs a KWin script once (load, run, unload) through the session's gdbus.
bool runKWinScript(WaylandSession& session, const std::string& body) {
  const fs::path file = session.root() / "test-script.js";
  std::ofstream(file) << body;
  const std::string call = "gdbus call --session --dest org.kde.KWin --object-path ";
  return session.run({"sh", "-c",
                      "id=$(" + call + "/Scripting --method org.kde.kwin.Scripting.loadScript " +
                          file.string() + " lumaret-test | tr -dc 0-9) && " + call +
                          "/$id --method org.kde.kwin.Script.run && " + call +
                          "/Scripting --method org.kde.kwin.Scripting.unloadScript lumaret-test"}) == 0;
}

TEST(KWinDesktop, TheRealApplicationArchivesBothBrowsersAndPassesOverAMinimisedWindow) {
  const std::string why = WaylandSession::cannotRun(WaylandSession::Compositor::kwin);
  if (!why.empty()) GTEST_SKIP() << why;
  WaylandSession session;
  std::string error;
  ASSERT_TRUE(session.start(WaylandSession::Compositor::kwin, 1280, 800, &error)) << error;

  testing::DesktopPages pages;
  ASSERT_TRUE(pages.start());
  ASSERT_GT(session.launchChromium(pages.url("/chromium.html"), 900, 700), 0);
  ASSERT_GT(session.launchFirefox(pages.url("/firefox.html")), 0);
  std::unique_ptr<kwin::Session> kwin = kwin::Session::open(&error);
  ASSERT_TRUE(kwin) << error;
  auto captionOf = [&](const std::string& title) -> std::optional<kwin::Window> {
    auto listed = kwin->windows(std::chrono::steady_clock::now() + 10s);
    if (!std::holds_alternative<std::vector<kwin::Window>>(listed)) return std::nullopt;
    for (const kwin::Window& w : std::get<std::vector<kwin::Window>>(listed))
      if (w.caption.find(title) != std::string::npos) return w;
    return std::nullopt;
  };
  ASSERT_TRUE(WaylandSession::waitUntil([&] { return captionOf(testing::kChromiumTitle).has_value(); }, 120s))
      << "Chromium's window never showed its page";
  ASSERT_TRUE(WaylandSession::waitUntil([&] { return captionOf(testing::kFirefoxTitle).has_value(); }, 120s))
      << "Firefox's window never showed its page";
  // A third window, minimised before Lumaret starts: KWin would answer its capture only at a
  // later paint of the screen, if ever.
  ASSERT_TRUE(session.openChromiumWindow(pages.url("/minimised.html")));
  ASSERT_TRUE(
      WaylandSession::waitUntil([&] { return captionOf(testing::kMinimisedTitle).has_value(); }, 120s));
  ASSERT_TRUE(runKWinScript(session, std::string("workspace.clientList().forEach(function (c) { if "
                                                 "(String(c.caption).indexOf(\"") +
                                         testing::kMinimisedTitle + "\") >= 0) c.minimized = true; });"));
  ASSERT_TRUE(WaylandSession::waitUntil(
      [&] {
        auto w = captionOf(testing::kMinimisedTitle);
        return w && w->minimised;
      },
      30s));

  // KWin checks who captures: this test's own executable is named by no desktop file.
  {
    std::optional<kwin::Window> chromium = captionOf(testing::kChromiumTitle);
    ASSERT_TRUE(chromium);
    kwin::CaptureResult refused = kwin->capture(*chromium, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(std::holds_alternative<kwin::CaptureError>(refused));
    EXPECT_EQ(std::get<kwin::CaptureError>(refused), kwin::CaptureError::refused) << kwin->lastError();
  }

  // The real application, from the build tree: it has no package desktop file, so it must
  // write its own and have KWin's service cache rebuilt before KWin lets it capture.
  const fs::path lumaret = LUMARET_APP_PATH;
  ASSERT_TRUE(fs::exists(lumaret)) << lumaret;
  const pid_t app = session.launch({lumaret.string(), "--verbose"}, "lumaret");
  ASSERT_GT(app, 0);
  const fs::path appData = session.dataHome() / "lumaret/AppData";
  std::map<std::string, fs::path> records;  // title -> page record
  auto archived = [&] {
    records = testing::pageRecordsIn(appData);
    return records.count(testing::kChromiumTitle) && records.count(testing::kFirefoxTitle);
  };
  const bool both = WaylandSession::waitUntil(archived, 180s);
  EXPECT_TRUE(fs::exists(kwin::permissionEntryPath(session.dataHome(), lumaret)))
      << "the application wrote no desktop file for its executable";
  ASSERT_TRUE(both) << "the application did not archive both pages (log: " << (session.logs() / "lumaret.log")
                    << ")";
  EXPECT_EQ(records.count(testing::kMinimisedTitle), 0u) << "the minimised window was captured";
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

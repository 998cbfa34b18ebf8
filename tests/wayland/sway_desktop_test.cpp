// Lumaret on sway, end to end: headless sway (pixman renderer) as an unprivileged user in a
// private network namespace, native Wayland Chromium and Firefox tiled side by side, a third
// window on another workspace, and the real application started as a user starts it. It must
// archive both visible pages, pass over the window it cannot see, and the real server must then
// find words that only the pages' pixels show.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_pages.h"
#include "platform/wlroots/sway_ipc.h"
#include "wayland_session.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaylandSession;

TEST(SwayDesktop, TheRealApplicationArchivesTwoWindowsSideBySideAndPassesOverAHiddenOne) {
  const std::string why = WaylandSession::cannotRun(WaylandSession::Compositor::sway);
  if (!why.empty()) GTEST_SKIP() << why;
  WaylandSession session;
  std::string error;
  ASSERT_TRUE(session.start(WaylandSession::Compositor::sway, 1280, 800, &error)) << error;

  testing::DesktopPages pages;
  ASSERT_TRUE(pages.start());
  ASSERT_GT(session.launchChromium(pages.url("/chromium.html"), 640, 800), 0);
  ASSERT_GT(session.launchFirefox(pages.url("/firefox.html")), 0);
  auto viewOf = [&](const std::string& title) -> std::optional<wlroots::View> {
    std::optional<std::string> tree = wlroots::getTree(std::getenv("SWAYSOCK"), 5000, nullptr);
    std::optional<std::vector<wlroots::View>> views = tree ? wlroots::parseTree(*tree) : std::nullopt;
    for (const wlroots::View& v : views.value_or(std::vector<wlroots::View>{}))
      if (v.title.find(title) != std::string::npos) return v;
    return std::nullopt;
  };
  ASSERT_TRUE(WaylandSession::waitUntil([&] { return viewOf(testing::kChromiumTitle).has_value(); }, 120s));
  ASSERT_TRUE(WaylandSession::waitUntil([&] { return viewOf(testing::kFirefoxTitle).has_value(); }, 120s));
  // A third window, moved to a workspace that is not shown: screencopy cannot see it.
  ASSERT_TRUE(session.openChromiumWindow(pages.url("/minimised.html")));
  ASSERT_TRUE(WaylandSession::waitUntil([&] { return viewOf(testing::kMinimisedTitle).has_value(); }, 120s));
  ASSERT_EQ(session.run({"swaymsg", std::string("[title=\"") + testing::kMinimisedTitle +
                                        "\"] move container to workspace 2"}),
            0);
  ASSERT_TRUE(WaylandSession::waitUntil(
      [&] {
        auto hidden = viewOf(testing::kMinimisedTitle);
        auto chromium = viewOf(testing::kChromiumTitle), firefox = viewOf(testing::kFirefoxTitle);
        return hidden && !hidden->visible && chromium && firefox && chromium->visible && firefox->visible &&
               !chromium->content.intersects(firefox->content);
      },
      30s))
      << "the two browsers are not side by side with the third window hidden";

  const fs::path lumaret = LUMARET_APP_PATH;
  ASSERT_TRUE(fs::exists(lumaret)) << lumaret;
  const pid_t app = session.launch({lumaret.string(), "--verbose"}, "lumaret");
  ASSERT_GT(app, 0);
  const fs::path appData = session.dataHome() / "lumaret/AppData";
  std::map<std::string, fs::path> records;
  const bool both = WaylandSession::waitUntil(
      [&] {
        records = testing::pageRecordsIn(appData);
        return records.count(testing::kChromiumTitle) && records.count(testing::kFirefoxTitle);
      },
      180s);
  ASSERT_TRUE(both) << "the application did not archive both pages (log: " << (session.logs() / "lumaret.log")
                    << ")";
  EXPECT_EQ(records.count(testing::kMinimisedTitle), 0u) << "the window on another workspace was captured";
  session.end(app);

  testing::expectPixelWordsFound(session, appData, pages);
}

}  // namespace
}  // namespace lumaret

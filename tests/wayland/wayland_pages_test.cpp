// How a window on a Wayland desktop finds its accessible frame without global coordinates:
// the frames of its own process, then the title, then the buffer's size; and how its browser
// and its privacy are told.
#include "platform/linux/wayland_pages.h"

#include <gtest/gtest.h>

namespace lumaret::linuxdesk {
namespace {

TEST(WaylandPages, BrowsersAreKnownByTheirClassOrAppId) {
  EXPECT_EQ(browserNameForAppId("chromium"), "Chromium");
  EXPECT_EQ(browserNameForAppId("Chromium-browser"), "Chromium");
  EXPECT_EQ(browserNameForAppId("google-chrome"), "Google Chrome");
  EXPECT_EQ(browserNameForAppId("firefox-esr"), "Firefox");
  EXPECT_EQ(browserNameForAppId("firefox"), "Firefox");
  EXPECT_EQ(browserNameForAppId("org.kde.konsole"), "");
  EXPECT_EQ(browserNameForAppId(""), "");
}

TEST(WaylandPages, AWindowFindsTheOneFrameOfItsTitleAndBufferSize) {
  const std::string rtl =
      "\xE2\x80\xAB\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xE2\x80\xAC";  // embedded, then popped
  const std::optional<std::size_t> none;
  // The window's buffer is 700 × 500: where the compositor gives it exactly (GNOME, KWin), and
  // where it gives only the view's size and the nearest frame is taken (sway).
  struct Case {
    const char* what;
    std::string application;
    std::string title;  // the window's, the browser's name left out
    std::vector<WaylandFrame> frames;
    std::optional<std::size_t> exact;
    std::optional<std::size_t> nearest;
  };
  const Case cases[] = {
      {"its own frame",
       "Chromium",
       "Page",
       {{"Other - Chromium", 700, 500}, {"Page - Chromium", 700, 500}},
       1,
       1},
      {"the frame of its size among two of its title",
       "Chromium",
       "Page",
       {{"Page - Chromium", 900, 700}, {"Page - Chromium", 700, 500}},
       1,
       1},
      {"two frames of its title and size: nobody's",
       "Chromium",
       "Page",
       {{"Page - Chromium", 700, 500}, {"Page - Chromium", 700, 500}},
       none,
       none},
      {"two frames of its title equally near: nobody's",
       "Chromium",
       "Page",
       {{"Page - Chromium", 702, 500}, {"Page - Chromium", 698, 500}},
       none,
       none},
      {"its title at another size only", "Chromium", "Page", {{"Page - Chromium", 716, 532}}, none, 0},
      {"the nearer of two sizes",
       "Chromium",
       "Page",
       {{"Page - Chromium", 1000, 800}, {"Page - Chromium", 716, 532}},
       none,
       1},
      {"a frame whose title changed since the list",
       "Chromium",
       "Page",
       {{"Next - Chromium", 700, 500}},
       none,
       none},
      {"a nameless popup frame of its size", "Chromium", "Page", {{"", 700, 500}}, none, none},
      {"Firefox's dash suffix", "Firefox", "Page", {{"Page \xE2\x80\x94 Mozilla Firefox", 700, 500}}, 0, 0},
      {"a private window's frame is never read",
       "Firefox",
       "Page",
       {{"Page \xE2\x80\x94 Mozilla Firefox Private Browsing", 700, 500}},
       none,
       none},
      {"direction marks in one name only",
       "Chromium",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
       {{rtl + " - Chromium", 700, 500}},
       0,
       0},
      {"no frames", "Chromium", "Page", {}, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frameOfWindow(c.frames, c.application, c.title, 700, 500, /*exact=*/true), c.exact);
    EXPECT_EQ(frameOfWindow(c.frames, c.application, c.title, 700, 500, /*exact=*/false), c.nearest);
  }
}

TEST(WaylandPages, AWindowIsPrivateByItsTitleOrAPrivateFrameThatCouldBeItsOwn) {
  const std::string firefoxPrivate = "Page \xE2\x80\x94 Mozilla Firefox Private Browsing";
  const std::vector<WaylandFrame> incognitoOfItsSize = {{"Page - Chromium", 700, 500},
                                                        {"Other - Chromium (Incognito)", 700, 500}};
  const std::vector<WaylandFrame> incognitoOfItsTitle = {{"Page - Chromium", 700, 500},
                                                         {"Page - Chromium (Incognito)", 900, 700}};
  const std::vector<WaylandFrame> incognitoElsewhere = {{"Page - Chromium", 700, 500},
                                                        {"Other - Chromium (Incognito)", 900, 700}};
  struct Case {
    const char* what;
    std::string title;
    std::string application;
    std::vector<WaylandFrame> frames;
    bool exact;
    bool expected;
  };
  const Case cases[] = {
      {"Firefox says so in its title", firefoxPrivate, "Firefox", {}, true, true},
      {"a private frame of its size", "Page - Chromium", "Chromium", incognitoOfItsSize, true, true},
      {"a private frame of its size where sizes are not exact", "Page - Chromium", "Chromium",
       incognitoOfItsSize, false, false},
      {"a private frame of its title", "Page - Chromium", "Chromium", incognitoOfItsTitle, true, true},
      {"a private frame of its title where sizes are not exact", "Page - Chromium", "Chromium",
       incognitoOfItsTitle, false, true},
      {"another private window", "Page - Chromium", "Chromium", incognitoElsewhere, true, false},
      {"a normal Firefox window",
       "Page \xE2\x80\x94 Mozilla Firefox",
       "Firefox",
       {{"Page \xE2\x80\x94 Mozilla Firefox", 700, 500}},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isPrivateWaylandWindow(c.title, c.application, c.frames, 700, 500, c.exact), c.expected);
  }
}

}  // namespace
}  // namespace lumaret::linuxdesk

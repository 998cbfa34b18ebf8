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
  struct Case {
    const char* what;
    std::string application;
    std::string title;  // the window's, the browser's name left out
    std::vector<WaylandFrame> frames;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"its own frame",
       "Chromium",
       "Page",
       {{"Other - Chromium", 700, 500}, {"Page - Chromium", 700, 500}},
       1},
      {"the frame of its size among two of its title",
       "Chromium",
       "Page",
       {{"Page - Chromium", 900, 700}, {"Page - Chromium", 700, 500}},
       1},
      {"two frames of its title and size: nobody's",
       "Chromium",
       "Page",
       {{"Page - Chromium", 700, 500}, {"Page - Chromium", 700, 500}},
       std::nullopt},
      {"its title at another size only", "Chromium", "Page", {{"Page - Chromium", 701, 500}}, std::nullopt},
      {"a frame whose title changed since the list",
       "Chromium",
       "Page",
       {{"Next - Chromium", 700, 500}},
       std::nullopt},
      {"a nameless popup frame of its size", "Chromium", "Page", {{"", 700, 500}}, std::nullopt},
      {"Firefox's dash suffix", "Firefox", "Page", {{"Page \xE2\x80\x94 Mozilla Firefox", 700, 500}}, 0},
      {"a private window's frame is never read",
       "Firefox",
       "Page",
       {{"Page \xE2\x80\x94 Mozilla Firefox Private Browsing", 700, 500}},
       std::nullopt},
      {"direction marks in one name only",
       "Chromium",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
       {{rtl + " - Chromium", 700, 500}},
       0},
      {"no frames", "Chromium", "Page", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frameOfWindow(c.frames, c.application, c.title, 700, 500), c.expected);
  }
}

TEST(WaylandPages, AWindowIsPrivateByItsTitleOrAPrivateFrameOfItsSize) {
  const std::vector<WaylandFrame> incognito = {{"Page - Chromium", 700, 500},
                                               {"Page - Chromium (Incognito)", 700, 500}};
  const std::vector<WaylandFrame> incognitoElsewhere = {{"Page - Chromium", 700, 500},
                                                        {"Page - Chromium (Incognito)", 900, 700}};
  EXPECT_TRUE(isPrivateWaylandWindow("Page \xE2\x80\x94 Mozilla Firefox Private Browsing", {}, 700, 500));
  EXPECT_TRUE(isPrivateWaylandWindow("Page - Chromium", incognito, 700, 500))
      << "a private frame of its size could be its own";
  EXPECT_FALSE(isPrivateWaylandWindow("Page - Chromium", incognitoElsewhere, 700, 500));
  EXPECT_FALSE(isPrivateWaylandWindow("Page \xE2\x80\x94 Mozilla Firefox", {{"Page", 700, 500}}, 700, 500));
}

}  // namespace
}  // namespace lumaret::linuxdesk

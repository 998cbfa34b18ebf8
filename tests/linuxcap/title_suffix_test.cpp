#include <gtest/gtest.h>

#include "platform/linux/linux_desktop.h"

namespace lumaret::linuxdesk {
namespace {

TEST(TitleWithoutBrowserSuffix, RemovesOnlyTheOwningBrowsersOwnSuffix) {
  struct Case {
    const char* title;
    const char* application;
    const char* expected;
  };
  const Case cases[] = {
      {"Page Alpha - Chromium", "Chromium", "Page Alpha"},
      {"Page Alpha \xE2\x80\x94 Mozilla Firefox", "Firefox", "Page Alpha"},
      {"Page \xE2\x80\x94 Mozilla Firefox Private Browsing", "Firefox", "Page"},
      {"lumaret - Your Personal Web Archive - Chromium", "Chromium", "lumaret - Your Personal Web Archive"},
      // Another browser's suffix is part of the page title.
      {"Notes - Chromium", "Firefox", "Notes - Chromium"},
      {"Page Alpha - Chromium", "", "Page Alpha - Chromium"},
      // Only at the end, only once.
      {"A - Chromium - Chromium", "Chromium", "A - Chromium"},
      {"- Chromium page", "Chromium", "- Chromium page"},
      {" - Chromium", "Chromium", ""},
      {"", "Chromium", ""},
      // Right-to-left titles come wrapped in direction marks, before or around the suffix;
      // marks inside the page title stay.
      {"\u200E\u202B\u0645\u0631\u062D\u0628\u0627\u202C\u200E - Chromium", "Chromium",
       "\u0645\u0631\u062D\u0628\u0627"},
      {"\u202B\u05E9\u05DC\u05D5\u05DD - Chromium\u202C", "Chromium", "\u05E9\u05DC\u05D5\u05DD"},
      {"\u2067\u05E9\u05DC\u05D5\u05DD\u2069 \u2014 Mozilla Firefox", "Firefox", "\u05E9\u05DC\u05D5\u05DD"},
      {"\u200FA \u200F\u05D1\u200F", "Firefox", "A \u200F\u05D1"},
      {"A\u061C - Chromium", "Chromium", "A"},
      // Only browsers' titles are touched.
      {"\u200FA\u200F", "", "\u200FA\u200F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titleWithoutBrowserSuffix(c.title, c.application), c.expected)
        << c.title << " / " << c.application;
  }
}

// The names the browsers give their private windows, as measured under Xvfb: Firefox on its X11
// title and its AT-SPI frame alike, Chromium only on its frame.
TEST(PrivateWindowName, OnlyTheBrowsersOwnPrivateSuffixCounts) {
  const struct {
    const char* name;
    bool isPrivate;
  } cases[] = {
      {"Secret Page - Chromium (Incognito)", true},
      {"Secret Page - Google Chrome (Incognito)", true},
      {"Secret Page \xE2\x80\x94 Mozilla Firefox Private Browsing", true},
      {"Secret Page - Chromium", false},
      {"Secret Page \xE2\x80\x94 Mozilla Firefox", false},
      // A page's own title cannot end where the browser appends its suffix.
      {"Going (Incognito) - Chromium", false},
      {"Mozilla Firefox Private Browsing \xE2\x80\x94 Mozilla Firefox", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateWindowName(c.name), c.isPrivate) << c.name;
}

// A window is private by its own evidence, never by another window's place.
TEST(PrivateBrowserWindow, ItsOwnTitleOrItsOwnFrameDecides) {
  const X11Rect at{300, 150, 800, 700};
  const X11Rect elsewhere{0, 0, 800, 700};
  const AccessibleFrame incognito{at, "Secret - Chromium (Incognito)", {}};
  const AccessibleFrame firefoxPrivate{at, "Secret \xE2\x80\x94 Mozilla Firefox Private Browsing", {}};
  const struct {
    const char* what;
    std::string title;  // the X11 title
    X11Rect frame;
    std::string application;
    std::vector<AccessibleFrame> frames;
    bool isPrivate;
  } cases[] = {
      {"a normal window exactly over an incognito one",
       "News - Chromium",
       at,
       "Chromium",
       {incognito, {at, "News - Chromium", {}}},
       false},
      {"the incognito window under it",
       "Secret - Chromium",
       at,
       "Chromium",
       {incognito, {at, "News - Chromium", {}}},
       true},
      {"an incognito window alone", "Secret - Chromium", at, "Chromium", {incognito}, true},
      {"an incognito window elsewhere",
       "Secret - Chromium",
       at,
       "Chromium",
       {{elsewhere, "News - Chromium", {}}, incognito},
       true},
      {"a normal window beside an incognito one",
       "News - Chromium",
       elsewhere,
       "Chromium",
       {{elsewhere, "News - Chromium", {}}, incognito},
       false},
      {"a normal window exactly over a private one",
       "News \xE2\x80\x94 Mozilla Firefox",
       at,
       "Firefox",
       {firefoxPrivate, {at, "News \xE2\x80\x94 Mozilla Firefox", {}}},
       false},
      {"a private window by its X11 title",
       "Secret \xE2\x80\x94 Mozilla Firefox Private Browsing",
       at,
       "Firefox",
       {},
       true},
      // In doubt, private: a private frame at the place and none bearing the window's title, or
      // two windows at one place under one title.
      {"a title read before it changed", "Old - Chromium", at, "Chromium", {incognito}, true},
      {"one place, one title",
       "Secret - Chromium",
       at,
       "Chromium",
       {incognito, {at, "Secret - Chromium", {}}},
       true},
      {"no frame at all", "News - Chromium", at, "Chromium", {{elsewhere, "News - Chromium", {}}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPrivateBrowserWindow(c.title, c.frame, c.application, c.frames), c.isPrivate) << c.what;
}

TEST(PopupOver, OnlyTheWindowsOwnProcessesPopupsOverItCount) {
  const X11Window window{7, "Page - Chromium", {100, 100, 800, 600}, 4242};
  const struct {
    const char* what;
    X11Desktop::Popup popup;
    bool over;
  } cases[] = {
      {"address-bar suggestions below the address bar", {{110, 180, 700, 300}, 4242}, true},
      {"a menu reaching out of the window", {{850, 650, 200, 300}, 4242}, true},
      {"another program's popup", {{110, 180, 700, 300}, 999}, false},
      {"beside the window, touching its edge", {{900, 100, 200, 200}, 4242}, false},
      {"a popup of no known process", {{110, 180, 700, 300}, -1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(popupOver(window, {c.popup}), c.over) << c.what;
  EXPECT_FALSE(popupOver(window, {}));
}

// The frame whose children tell what lies over the page: found by its title, and while a prompt
// renames it, as the only normal frame at the window's place.
TEST(OwnFrame, ByItsTitleElseTheOnlyNormalFrameAtThePlace) {
  const X11Rect at{300, 150, 800, 700};
  const X11Rect elsewhere{0, 0, 800, 700};
  const AccessibleFrame news{at, "News - Chromium", {}};
  const AccessibleFrame prompted{at, "News - Permission requested, press F6 to respond - Chromium", {}};
  const AccessibleFrame other{at, "Weather - Chromium", {}};
  const AccessibleFrame incognito{at, "Secret - Chromium (Incognito)", {}};
  const struct {
    const char* what;
    std::vector<AccessibleFrame> frames;
    const AccessibleFrame* own;  // among `frames`, by name; null for none
  } cases[] = {
      {"its frame by title", {{elsewhere, "News - Chromium", {}}, news}, &news},
      {"renamed while a prompt is up", {{elsewhere, "News - Chromium", {}}, prompted}, &prompted},
      {"renamed, over a private frame", {incognito, prompted}, &prompted},
      {"by title among others at its place", {other, news, incognito}, &news},
      {"renamed among other normal frames at its place: unknown", {other, prompted}, nullptr},
      {"only a private frame at its place", {incognito}, nullptr},
      {"two frames bearing its title", {news, news}, nullptr},
      {"nothing at its place", {{elsewhere, "News - Chromium", {}}}, nullptr},
  };
  for (const auto& c : cases) {
    const AccessibleFrame* own = ownFrame("News - Chromium", at, "Chromium", c.frames);
    if (!c.own) {
      EXPECT_EQ(own, nullptr) << c.what;
    } else {
      ASSERT_NE(own, nullptr) << c.what;
      EXPECT_EQ(own->name, c.own->name) << c.what;
      EXPECT_EQ(own->extents, c.own->extents) << c.what;
    }
  }
}

// A prompt holds its window back for a while, then counts as part of what the window shows; a
// new prompt holds it again.
TEST(StandingPrompts, APromptHoldsItsWindowForTheUserToAnswerItNotForever) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  StandingPrompts prompts;
  const struct {
    const char* what;
    std::chrono::seconds at;
    std::map<uint32_t, std::string> shown;
    std::set<uint32_t> waiting;
  } passes[] = {
      {"a prompt appears", 0s, {{7, "Restore pages?"}}, {7}},
      {"another window's prompt", 3s, {{7, "Restore pages?"}, {9, "wants to: Know your location"}}, {7, 9}},
      {"just before the patience ends",
       kStandingPromptPatience - 1s,
       {{7, "Restore pages?"}, {9, "wants to: Know your location"}},
       {7, 9}},
      {"left standing",
       kStandingPromptPatience,
       {{7, "Restore pages?"}, {9, "wants to: Know your location"}},
       {9}},
      {"another prompt over the same window",
       kStandingPromptPatience + 3s,
       {{7, "Restore pages?"}, {9, "wants to: Show notifications"}},
       {9}},
      {"answered", kStandingPromptPatience + 6s, {}, {}},
      {"the first prompt again, after an answer", kStandingPromptPatience + 9s, {{7, "Restore pages?"}}, {7}},
  };
  for (const auto& p : passes) EXPECT_EQ(prompts.waiting(p.shown, t0 + p.at), p.waiting) << p.what;
}

}  // namespace
}  // namespace lumaret::linuxdesk

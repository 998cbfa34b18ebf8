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

}  // namespace
}  // namespace lumaret::linuxdesk

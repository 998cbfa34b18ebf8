#include <gtest/gtest.h>

#include "platform/linux/linux_backend.h"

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
      {"lumaret - Your Personal Web Archive - Chromium", "Chromium",
       "lumaret - Your Personal Web Archive"},
      // Another browser's suffix is part of the page title.
      {"Notes - Chromium", "Firefox", "Notes - Chromium"},
      {"Page Alpha - Chromium", "", "Page Alpha - Chromium"},
      // Only at the end, only once.
      {"A - Chromium - Chromium", "Chromium", "A - Chromium"},
      {"- Chromium page", "Chromium", "- Chromium page"},
      {" - Chromium", "Chromium", ""},
      {"", "Chromium", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titleWithoutBrowserSuffix(c.title, c.application), c.expected)
        << c.title << " / " << c.application;
  }
}

}  // namespace
}  // namespace lumaret::linuxdesk

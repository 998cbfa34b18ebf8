#include "capture/skip_rules.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(SkipRulesTest, BrowsersOwnPagesAreInternalSchemesAndTheAppDataFolder) {
  const platform::Path appData = "/home/u/.local/share/lumaret/AppData";
  const struct {
    const char* address;
    bool own;
  } cases[] = {
      {"chrome://new-tab-page/", true},
      {"CHROME://settings", true},
      {"chrome-search://local-ntp/local-ntp.html", true},
      {"chrome-error://chromewebdata/", true},
      {"about:newtab", true},
      {"about:privatebrowsing", true},
      {"about:blank", true},
      {"moz-extension://0c1d/page.html", true},
      {"view-source:https://example.com/", true},
      {"file:///home/u/.local/share/lumaret/AppData", true},
      {"file:///home/u/.local/share/lumaret/AppData/", true},
      {"file://localhost/home/u/.local/share/lumaret/AppData/20240501/a.png", true},
      {"file:/home/u/.local/share/lumaret/AppData/server.log", true},
      {"file:///home/u/.local/share/lumaret/App%44ata/?sort=name#top", true},
      {"file:///home/u/.local/share/lumaret/./AppData/x/../", true},
      // Pages from disk elsewhere, and the web, are archived.
      {"file:///home/u/.local/share/lumaret/AppDataCopy/", false},
      {"file:///home/u/.local/share/lumaret/AppData/../notes.html", false},
      {"file:///home/u/.local/share/lumaret/", false},
      {"file://otherhost/home/u/.local/share/lumaret/AppData/", false},
      {"file:///tmp/page.html", false},
      {"https://example.com/about:", false},
      {"data:text/html,about:", false},
      {"http://chrome/", false},
      {"", false},
      {":nothing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBrowserOwnPage(c.address, appData), c.own) << c.address;
}

TEST(SkipRulesTest, ArchiveServerPagesAreEveryAddressOnItsPort) {
  const struct {
    const char* address;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:5000/", true},
      {"http://127.0.0.1:5000", true},
      {"http://127.0.0.1:5000/privacy?site=secret.example#form", true},
      {"http://LOCALHOST:5000/screenshots/20240501/a.webp", true},
      {"HTTPS://localhost.:5000/", true},
      {"http://user@127.0.0.1:5000/", true},
      // Another port, another host, another scheme, or the port only in the path.
      {"http://127.0.0.1:5001/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.2:5000/", false},
      {"http://localhost.example:5000/", false},
      {"http://example.com/127.0.0.1:5000", false},
      {"http://example.com/?u=http://127.0.0.1:5000/", false},
      {"ftp://127.0.0.1:5000/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isArchiveServerPage(c.address), c.own) << c.address;
}

}  // namespace
}  // namespace lumaret

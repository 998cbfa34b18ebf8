#include "browser_windows.h"

#include "pages.h"
#include "titles.h"

namespace lumaret::platform {

std::optional<BrowserFamily> browserFamilyOf(std::string_view applicationName) {
  struct Known {
    std::string_view lowercasedName;
    BrowserFamily family;
  };
  // Debian's "chromium" is archived like "google chrome"; Safari's pages like Firefox's.
  static constexpr Known kKnown[] = {{"safari", BrowserFamily::firefox},
                                     {"google chrome", BrowserFamily::chromium},
                                     {"firefox", BrowserFamily::firefox},
                                     {"chromium", BrowserFamily::chromium}};
  const std::string name = lowercasedApplicationName(applicationName);
  for (const Known& known : kKnown)
    if (known.lowercasedName == name) return known.family;
  return std::nullopt;
}

std::optional<BrowserWindow> BrowserWindows::describe(WindowId id) {
  Expected<std::vector<BrowserWindow>, Error> windows = list();
  if (!windows) return std::nullopt;
  for (BrowserWindow& window : *windows)
    if (window.id == id) return std::move(window);
  return std::nullopt;
}

std::string_view pageLogCategory(BrowserFamily browser) {
  return browser == BrowserFamily::chromium ? "GetChromeContent" : "GetSafariContent";
}

}  // namespace lumaret::platform

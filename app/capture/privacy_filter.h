#pragma once
// What the capture pass never captures, and when it captures nothing at all.
//
// Never captured, decided before any screenshot so that no pixel, file or page text of
// the window exists: private (incognito) browser windows, windows of excluded
// applications, and pages of excluded sites. A site is known only from the page's
// address, which the desktop reads over accessibility (platform/pages.h): the archiver
// reads it before it takes the screenshot and asks isExcludedPage.
//
// Nothing captured while the disk holding AppData is below its floor (a notice once per
// episode), or while the settings file is broken and no good copy of it was ever read:
// the file may hold exclusions, and capturing everything is not the safe reading of it.
//
// The rules live in <AppData>/privacy.json, written by the server and re-read here when
// its size, time or inode changes, so an edit takes effect at the next pass; the file's
// reading and the site rule are the server's own (privacy_settings.h).
//
// Threads: the capture task alone calls these (one pass at a time).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/foundation.h"
#include "privacy_settings.h"

namespace lumaret {

class PrivacyFilter {
 public:
  // Once per pass, before any window: re-reads the settings when the file changed and
  // looks at the disk. False when the pass must capture nothing.
  bool beginPass(const platform::Path& appData);
  // Before a window's record and archiver: whether the window is never captured. Logs
  // why, never the window's title or address.
  bool skipWindow(const platform::BrowserWindow& window);
  // Once the page's address is known and before its screenshot.
  bool isExcludedPage(std::string_view address);

  const PrivacySettings& settings() const { return settings_; }
  bool diskPaused() const { return diskPaused_; }

 private:
  bool refreshSettings(const platform::Path& file);
  bool checkDisk(const platform::Path& appData);

  PrivacySettings settings_;
  std::vector<std::string> excludedApps_;  // settings_'s, lower-cased as window names are
  bool haveGoodSettings_ = false;          // settings_ came from a readable file or its absence
  bool settingsBroken_ = false;
  std::optional<platform::FileAttributes> settingsSeen_;
  bool diskPaused_ = false;
  bool diskUnknown_ = false;
};

// The filter of the capture loop.
PrivacyFilter& privacyFilter();

// The folders and files the capture writes are the owner's only. An AppData folder made
// before (or by hand) with wider modes is tightened: itself, its day folders and the
// screenshots and page records in them. The server's own files are the server's to mind.
void tightenAppData(const platform::Path& appData);
// The same, once per process: at the first capture pass.
void tightenAppDataOnce(const platform::Path& appData);

}  // namespace lumaret

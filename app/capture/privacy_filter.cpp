#include "capture/privacy_filter.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "capture/capture_cycle.h"
#include "platform/app_kit.h"
#include "platform/dispatch.h"
#include "platform/log.h"

namespace lumaret {

namespace {

platform::Logger capturerLog() { return platform::appLogger("Capturer"); }

std::uint64_t megabytes(std::uint64_t bytes) { return bytes / (1024 * 1024); }

void showDiskAlert(const platform::Path& appData, std::uint64_t floor) {
  platform::Alert alert;
  alert.messageText = "Lumaret paused capturing: the disk is almost full";
  alert.informativeText =
      "Less than " + std::to_string(megabytes(floor)) + " MB is free on the disk that holds " +
      appData.string() +
      ". Nothing already captured is lost, and capturing resumes by itself when space "
      "returns. The Privacy view of the search page can keep the archive within a budget.";
  alert.addButtonWithTitle("OK");
  // Alerts belong to the main thread, and the capture must not wait for the user.
  platform::mainQueue().async([alert] {
    if (platform::hasFamily(&platform::Platform::alerts)) alert.runModal();
  });
}

}  // namespace

bool PrivacyFilter::refreshSettings(const platform::Path& file) {
  platform::FileManager& files = platform::fileManager();
  platform::Result<platform::FileAttributes> seen = files.attributesOfItemAtPath(file.string());
  if (!seen) {
    // No file: the defaults, which hold no exclusions to lose.
    if (settingsSeen_ || !haveGoodSettings_ || settingsBroken_) {
      settings_ = PrivacySettings{};
      excludedApps_.clear();
      if (settingsBroken_) capturerLog().log("Privacy settings file removed: using the defaults");
    }
    settingsSeen_.reset();
    haveGoodSettings_ = true;
    settingsBroken_ = false;
    return true;
  }
  if (settingsSeen_ && *settingsSeen_ == *seen) return haveGoodSettings_;
  settingsSeen_ = *seen;
  // Read as the server reads it: never through a link, never waiting on a FIFO, never more
  // than the size limit (a file gone meanwhile gives the defaults).
  auto read = read_privacy_settings_file(file.string());
  Expected<PrivacySettings, SettingsProblem> parsed =
      read ? Expected<PrivacySettings, SettingsProblem>(read->value_or(PrivacySettings{}))
           : Expected<PrivacySettings, SettingsProblem>(Unexpected(read.error()));
  if (!parsed) {
    if (!settingsBroken_) {
      // What is wrong, never the parser's account of it, which quotes the file's bytes.
      capturerLog().error(haveGoodSettings_
                              ? "Privacy settings unreadable (%{public}s): keeping the last good ones"
                              : "Privacy settings unreadable (%{public}s): capture paused until they are",
                          parsed.error().what);
    }
    settingsBroken_ = true;
    return haveGoodSettings_;
  }
  if (settingsBroken_) capturerLog().log("Privacy settings readable again");
  settings_ = std::move(*parsed);
  excludedApps_.clear();
  for (const std::string& name : settings_.excluded_apps)
    excludedApps_.push_back(lowercasedApplicationName(name));
  haveGoodSettings_ = true;
  settingsBroken_ = false;
  return true;
}

bool PrivacyFilter::checkDisk(const platform::Path& appData) {
  platform::Result<platform::FileSystemAttributes> space =
      platform::fileManager().attributesOfFileSystemForPath(appData.string());
  if (!space) {
    // Unknown space is no reason to stop; said once.
    if (!diskUnknown_)
      capturerLog().error("Cannot read the free disk space: %{public}s", space.error().localizedDescription);
    diskUnknown_ = true;
    return true;
  }
  diskUnknown_ = false;
  const std::uint64_t floor = disk_floor_bytes(settings_, space->systemSize);
  const std::uint64_t free = space->systemFreeSize;
  if (!diskPaused_ && free < floor) {
    diskPaused_ = true;
    setCaptureAttention(CaptureAttention::disk, true);
    capturerLog().error("Disk space low (%{public}llu MB free, floor %{public}llu MB): capture paused",
                        megabytes(free), megabytes(floor));
    showDiskAlert(appData, floor);
  } else if (diskPaused_ && free >= floor + floor / 20) {
    // A little above the floor, so that the next screenshot does not pause it again.
    diskPaused_ = false;
    setCaptureAttention(CaptureAttention::disk, false);
    capturerLog().log("Disk space returned (%{public}llu MB free): capture resumed", megabytes(free));
  }
  return !diskPaused_;
}

bool PrivacyFilter::beginPass(const platform::Path& appData) {
  tightenAppDataOnce(appData);
  const bool settingsUsable = refreshSettings(privacy_settings_path(appData));
  const bool diskUsable = checkDisk(appData);
  return settingsUsable && diskUsable;
}

bool PrivacyFilter::skipWindow(const platform::BrowserWindow& window) {
  if (window.isPrivate) {
    capturerLog().log("Private window skipped, won't archive!");
    return true;
  }
  if (excludedApps_.empty()) return false;
  const std::string name = lowercasedApplicationName(window.application);
  if (std::find(excludedApps_.begin(), excludedApps_.end(), name) == excludedApps_.end()) return false;
  capturerLog().log("Excluded application %{public}s skipped, won't archive!", window.application);
  return true;
}

bool PrivacyFilter::isExcludedPage(std::string_view address) {
  for (const std::string& site : settings_.excluded_sites) {
    if (site_matches(site, address)) {
      capturerLog().log("Excluded site skipped, won't archive!");
      return true;
    }
  }
  return false;
}

PrivacyFilter& privacyFilter() {
  static PrivacyFilter filter;
  return filter;
}

void tightenAppDataOnce(const platform::Path& appData) {
  static std::once_flag once;
  std::call_once(once, [&] { tightenAppData(appData); });
}

void tightenAppData(const platform::Path& appData) {
  {
    namespace fs = std::filesystem;
    platform::FileManager& files = platform::fileManager();
    std::error_code code;
    auto tighten = [&](const fs::path& path, fs::perms wanted) {
      const fs::file_status status = fs::symlink_status(path, code);
      if (code || fs::is_symlink(status)) return;
      if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
      // Best effort: a folder that cannot be tightened is as open as before.
      (void)files.setPosixPermissions(path, static_cast<unsigned>(wanted));
    };
    tighten(appData.parent_path(), fs::perms::owner_all);
    tighten(appData, fs::perms::owner_all);
    for (const fs::directory_entry& day : fs::directory_iterator(appData, code)) {
      const std::string name = day.path().filename().string();
      if (name.size() != 8 ||
          !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      if (!day.is_directory(code) || day.is_symlink(code)) continue;
      tighten(day.path(), fs::perms::owner_all);
      for (const fs::directory_entry& file : fs::directory_iterator(day.path(), code)) {
        const std::string extension = file.path().extension().string();
        if (extension == ".png" || extension == ".txt" || extension == ".part")
          tighten(file.path(), fs::perms::owner_read | fs::perms::owner_write);
      }
    }
  }
}

}  // namespace lumaret

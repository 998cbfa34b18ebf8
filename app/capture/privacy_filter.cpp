#include "capture/privacy_filter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "capture/capture_cycle.h"
#include "platform/app_kit.h"
#include "platform/dispatch.h"
#include "platform/log.h"

namespace lumaret {

namespace {

platform::Logger capturerLog() { return platform::appLogger("Capturer"); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Host and path of an absolute address; the host lower-cased, without a port, user
// information or trailing dot; the path "/" when the address has none.
struct AddressParts {
  std::string host;
  std::string_view path;
};

std::optional<AddressParts> splitAddress(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(scheme + 3);
  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  while (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  if (authority.empty()) return std::nullopt;
  return AddressParts{lowerAscii(authority), path};
}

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

std::optional<ExcludedSite> parseExcludedSite(std::string_view entry) {
  if (size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
  const size_t slash = entry.find('/');
  std::string host = lowerAscii(entry.substr(0, slash));
  while (!host.empty() && host.back() == '.') host.pop_back();
  while (!host.empty() && host.front() == '.') host.erase(0, 1);
  if (host.empty()) return std::nullopt;
  std::string path = slash == std::string_view::npos ? std::string() : std::string(entry.substr(slash));
  // "example.org/" is the whole site.
  while (!path.empty() && path.back() == '/') path.pop_back();
  return ExcludedSite{std::move(host), std::move(path)};
}

namespace {

bool partsMatchSite(const AddressParts& parts, const ExcludedSite& site) {
  const std::string& host = parts.host;
  if (host != site.host) {
    if (host.size() <= site.host.size()) return false;
    if (host.compare(host.size() - site.host.size(), site.host.size(), site.host) != 0) return false;
    if (host[host.size() - site.host.size() - 1] != '.') return false;
  }
  if (site.pathPrefix.empty()) return true;
  std::string_view path = parts.path;
  if (path.substr(0, site.pathPrefix.size()) != site.pathPrefix) return false;
  return path.size() == site.pathPrefix.size() || path[site.pathPrefix.size()] == '/';
}

}  // namespace

bool addressMatchesSite(std::string_view address, const ExcludedSite& site) {
  std::optional<AddressParts> parts = splitAddress(address);
  return parts && partsMatchSite(*parts, site);
}

std::uint64_t diskFloorBytes(const PrivacySettings& settings, std::uint64_t volumeSize) {
  const double byMB = settings.diskFloorMB * 1024.0 * 1024.0;
  const double byPercent = double(volumeSize) * settings.diskFloorPercent / 100.0;
  // Clamped: a floor past what 64 bits hold would not convert.
  return static_cast<std::uint64_t>(std::clamp(std::min(byMB, byPercent), 0.0, 1.8e19));
}

platform::Result<PrivacySettings> parsePrivacySettings(std::string_view text) {
  using nlohmann::json;
  auto broken = [](const std::string& why) { return platform::Error{"lumaret.privacy", 1, why}; };
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return broken("not valid JSON");
  if (!document.is_object()) return broken("not a JSON object");
  PrivacySettings settings;
  auto strings = [&](const char* key, auto add) -> std::optional<platform::Error> {
    auto found = document.find(key);
    if (found == document.end() || found->is_null()) return std::nullopt;
    if (!found->is_array()) return broken(std::string(key) + " is not a list");
    for (const json& item : *found) {
      if (!item.is_string()) return broken(std::string(key) + " holds something other than text");
      add(item.get<std::string>());
    }
    return std::nullopt;
  };
  if (auto error = strings("excludedSites", [&](const std::string& entry) {
        if (auto site = parseExcludedSite(entry)) settings.excludedSites.push_back(std::move(*site));
      }))
    return *error;
  if (auto error = strings("excludedApps", [&](const std::string& entry) {
        if (!entry.empty()) settings.excludedApps.push_back(lowercasedApplicationName(entry));
      }))
    return *error;
  for (auto [key, slot] : {std::pair{"diskFloorMB", &settings.diskFloorMB},
                           std::pair{"diskFloorPercent", &settings.diskFloorPercent}}) {
    auto found = document.find(key);
    if (found == document.end() || found->is_null()) continue;
    if (!found->is_number() || !std::isfinite(found->get<double>()) || found->get<double>() < 0)
      return broken(std::string(key) + " is not a number of zero or more");
    *slot = found->get<double>();
  }
  return settings;
}

bool PrivacyFilter::refreshSettings(const platform::Path& file) {
  platform::FileManager& files = platform::fileManager();
  platform::Result<platform::FileAttributes> seen = files.attributesOfItemAtPath(file.string());
  if (!seen) {
    // No file: the defaults, which hold no exclusions to lose.
    if (settingsSeen_ || !haveGoodSettings_ || settingsBroken_) {
      settings_ = PrivacySettings{};
      if (settingsBroken_) capturerLog().log("Privacy settings file removed: using the defaults");
    }
    settingsSeen_.reset();
    haveGoodSettings_ = true;
    settingsBroken_ = false;
    return true;
  }
  if (settingsSeen_ && *settingsSeen_ == seen.value()) return haveGoodSettings_;
  settingsSeen_ = seen.value();
  platform::Result<std::string> text = files.contentsAtPath(file.string());
  platform::Result<PrivacySettings> parsed =
      text ? parsePrivacySettings(text.value()) : platform::Result<PrivacySettings>(text.error());
  if (!parsed) {
    if (!settingsBroken_) {
      capturerLog().error(haveGoodSettings_
                              ? "Privacy settings unreadable (%{public}s): keeping the last good ones"
                              : "Privacy settings unreadable (%{public}s): capture paused until they are",
                          parsed.error().localizedDescription);
    }
    settingsBroken_ = true;
    return haveGoodSettings_;
  }
  if (settingsBroken_) capturerLog().log("Privacy settings readable again");
  settings_ = std::move(parsed.value());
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
  const std::uint64_t floor = diskFloorBytes(settings_, space.value().systemSize);
  const std::uint64_t free = space.value().systemFreeSize;
  if (!diskPaused_ && free < floor) {
    diskPaused_ = true;
    capturerLog().error("Disk space low (%{public}llu MB free, floor %{public}llu MB): capture paused",
                        megabytes(free), megabytes(floor));
    showDiskAlert(appData, floor);
  } else if (diskPaused_ && free >= floor + floor / 20) {
    // A little above the floor, so that the next screenshot does not pause it again.
    diskPaused_ = false;
    capturerLog().log("Disk space returned (%{public}llu MB free): capture resumed", megabytes(free));
  }
  return !diskPaused_;
}

bool PrivacyFilter::beginPass(const platform::Path& appData) {
  tightenAppDataOnce(appData);
  const bool settingsUsable = refreshSettings(appData / kPrivacySettingsFileName);
  const bool diskUsable = checkDisk(appData);
  return settingsUsable && diskUsable;
}

bool PrivacyFilter::skipWindow(const platform::SCWindow& window) {
  if (window.isPrivate) {
    capturerLog().log("Private window skipped, won't archive!");
    return true;
  }
  if (!window.owningApplication || settings_.excludedApps.empty()) return false;
  const std::string name = lowercasedApplicationName(window.owningApplication->applicationName);
  if (std::find(settings_.excludedApps.begin(), settings_.excludedApps.end(), name) ==
      settings_.excludedApps.end())
    return false;
  capturerLog().log("Excluded application %{public}s skipped, won't archive!",
                    window.owningApplication->applicationName);
  return true;
}

bool PrivacyFilter::isExcludedPage(std::string_view address) {
  if (settings_.excludedSites.empty()) return false;
  std::optional<AddressParts> parts = splitAddress(address);
  if (!parts) return false;
  for (const ExcludedSite& site : settings_.excludedSites) {
    if (partsMatchSite(*parts, site)) {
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
      files.setPosixPermissions(path, static_cast<unsigned>(wanted));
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

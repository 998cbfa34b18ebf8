#pragma once
// The privacy settings file "<AppData>/privacy.json": exclusions, retention and the disk
// floor, and the rule that says which pages an excluded site covers. The server is the
// file's only writer; the application reads it at each capture pass (through its own file
// seam, with parse_privacy_settings) and the server when it shows or changes it. Both read
// it here, so that a page the capture skips is the page a deletion of that site removes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

namespace lumaret {

inline constexpr std::string_view PRIVACY_SETTINGS_FILE = "privacy.json";

// The longest retention and the largest storage budget a setting may name: a century and
// 100 TB, beyond any personal archive and far inside what the clock and 64-bit sizes hold.
// Larger values are refused, in the form and in the file, rather than wrapped around.
inline constexpr int MAX_RETENTION_DAYS = 36500;
inline constexpr int MAX_STORAGE_BUDGET_GB = 100000;
// A settings file larger or nested deeper than this is broken: a few lists and numbers take
// a few kilobytes, and a hostile file must not cost memory or the parser's stack.
inline constexpr std::size_t MAX_PRIVACY_SETTINGS_BYTES = 1024 * 1024;
inline constexpr int MAX_PRIVACY_SETTINGS_DEPTH = 16;

struct PrivacySettings {
  std::vector<std::string> excluded_sites;  // "host" or "host/path-prefix", lower-case host
  std::vector<std::string> excluded_apps;   // as the user typed them
  double retention_days = 0;                // 0: keep everything
  double storage_budget_gb = 0;             // 0: no budget
  double disk_floor_mb = 1024;
  double disk_floor_percent = 2;
  // The keys this version does not know, kept as JSON text so that a rewrite loses none.
  std::string unknown_keys_json = "{}";
};

// Why a settings text was not read: what is wrong ("excludedSites is not a list"), and for
// text that is no JSON at all the parser's account of where.
struct SettingsProblem {
  std::string what;
  std::string parser_message;

  // Both, for the Privacy view.
  std::string text() const;
};

// The settings a file's text holds, entries in their stored form; nothing of a text with a
// fault is taken.
Expected<PrivacySettings, SettingsProblem> parse_privacy_settings(std::string_view text);
// The file's text for the settings (version 1, unknown keys kept), as the server writes it.
std::string privacy_settings_text(const PrivacySettings& settings);

// What reading the file found.
enum class SettingsState { defaults, read, broken };

struct LoadedSettings {
  PrivacySettings settings;
  SettingsState state = SettingsState::defaults;
  std::string problem;  // for a broken file: what is wrong with it
};

std::filesystem::path privacy_settings_path(const std::filesystem::path& appdata);

// The settings in the file at `path` (nullopt when there is none), read with limits: anything
// but a regular file (a link, a FIFO, a folder) is a problem and is never waited on, nor is a
// file above MAX_PRIVACY_SETTINGS_BYTES read whole.
Expected<std::optional<PrivacySettings>, SettingsProblem> read_privacy_settings_file(
    const std::filesystem::path& path);

// Reads the AppData folder's file; a missing file gives the defaults, a broken one the
// defaults with the problem (the caller decides whether to set the file aside).
LoadedSettings load_privacy_settings(const std::filesystem::path& appdata);

// Moves a broken file aside to "privacy.json.bad" (replacing an older one). True when moved.
bool set_aside_broken_settings(const std::filesystem::path& appdata);

// Writes the whole file atomically (temporary file in the same folder, fsync, rename), mode
// 0600. When it cannot, the file is as it was and the reason is returned.
Expected<void> save_privacy_settings(const std::filesystem::path& appdata, const PrivacySettings& settings);

// A site entry as typed by the user ("https://News.Example.com/a/", "example.org") in the
// stored form ("news.example.com/a", "example.org"), or nullopt when it names no host.
std::optional<std::string> normalize_site_entry(std::string_view text);

// The host of an address's authority ("user@Host.:8080" -> "host"), lower-case, without
// user information, port or trailing dot.
std::string host_of_authority(std::string_view authority);

// Whether a page (its address) falls under a site entry: the entry's host itself or any of
// its subdomains, and with a path the page's path at a segment boundary.
bool site_matches(std::string_view entry, std::string_view url);
// Whether a host falls under the entry's host part (its path, if any, is not looked at).
bool host_matches(std::string_view entry, std::string_view host);
// The one spelling a host is compared in: percent-escapes decoded, trailing dots dropped,
// lower-case, an international name in its ASCII ("xn--") form.
std::string canonical_host(std::string_view host);

// The free space under which capture pauses: the smaller of the two floors.
std::uint64_t disk_floor_bytes(const PrivacySettings& settings, std::uint64_t volume_size);

}  // namespace lumaret

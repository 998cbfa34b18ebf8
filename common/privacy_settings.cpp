#include "privacy_settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "atomic_file.h"

namespace lumaret {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* KNOWN_KEYS[] = {"version",         "excludedSites", "excludedApps",    "retentionDays",
                                      "storageBudgetGB", "diskFloorMB",   "diskFloorPercent"};

bool is_known(const std::string& key) {
  return std::find(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS), key) != std::end(KNOWN_KEYS);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The address's path: from the first "/" after the authority to "?" or "#".
std::string_view path_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  const auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos || rest[slash] != '/') return {};
  rest = rest.substr(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string_view entry_host(std::string_view entry) { return entry.substr(0, entry.find('/')); }

std::string_view entry_path(std::string_view entry) {
  const auto slash = entry.find('/');
  return slash == std::string_view::npos ? std::string_view{} : entry.substr(slash);
}

Expected<std::vector<std::string>> string_list(const json& doc, const char* key, bool sites) {
  std::vector<std::string> out;
  if (!doc.contains(key)) return out;
  const json& list = doc.at(key);
  if (!list.is_array()) return Unexpected(std::string(key) + " is not a list");
  for (const json& item : list) {
    if (!item.is_string()) return Unexpected(std::string(key) + " holds something that is not a text");
    const std::string text = item.get<std::string>();
    if (sites) {
      auto site = normalize_site_entry(text);
      if (!site) return Unexpected(std::string(key) + " holds an entry that names no site");
      out.push_back(*site);
    } else {
      if (text.empty()) return Unexpected(std::string(key) + " holds an empty name");
      out.push_back(text);
    }
  }
  return out;
}

Expected<double> number(const json& doc, const char* key, double fallback, double most) {
  if (!doc.contains(key)) return fallback;
  const json& value = doc.at(key);
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
    return Unexpected(std::string(key) + " is not a number of zero or more");
  if (value.get<double>() > most) return Unexpected(fmt::format("{} is above {}", key, most));
  return value.get<double>();
}

// How deep lists and objects nest in a JSON text (outside its strings), counted before the
// parser builds (and later frees, recursively) a tree of that depth.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Whole numbers stay whole in the file, for the readers that expect integers.
json as_number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) return static_cast<long long>(value);
  return value;
}

}  // namespace

std::string SettingsProblem::text() const {
  return parser_message.empty() ? what : what + ": " + parser_message;
}

Expected<PrivacySettings, SettingsProblem> parse_privacy_settings(std::string_view text) {
  auto problem = [](std::string what) { return Unexpected(SettingsProblem{std::move(what), {}}); };
  if (text.size() > MAX_PRIVACY_SETTINGS_BYTES)
    return problem(fmt::format("the file is larger than {} KiB", MAX_PRIVACY_SETTINGS_BYTES / 1024));
  if (nesting_depth(text) > MAX_PRIVACY_SETTINGS_DEPTH)
    return problem(
        fmt::format("the file nests lists or objects deeper than {} levels", MAX_PRIVACY_SETTINGS_DEPTH));
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Unexpected(SettingsProblem{"not valid JSON", e.what()});
  }
  if (!doc.is_object()) return problem("the file holds no JSON object");
  if (doc.contains("version") &&
      !(doc.at("version").is_number_integer() && doc.at("version").get<int>() == 1))
    return problem("the file's version is not 1");
  PrivacySettings s;
  auto sites = string_list(doc, "excludedSites", true);
  if (!sites) return problem(sites.error());
  auto apps = string_list(doc, "excludedApps", false);
  if (!apps) return problem(apps.error());
  s.excluded_sites = std::move(*sites);
  s.excluded_apps = std::move(*apps);
  constexpr double unbounded = std::numeric_limits<double>::max();
  for (auto [key, field, fallback, most] :
       {std::tuple{"retentionDays", &s.retention_days, 0.0, double{MAX_RETENTION_DAYS}},
        std::tuple{"storageBudgetGB", &s.storage_budget_gb, 0.0, double{MAX_STORAGE_BUDGET_GB}},
        std::tuple{"diskFloorMB", &s.disk_floor_mb, s.disk_floor_mb, unbounded},
        std::tuple{"diskFloorPercent", &s.disk_floor_percent, s.disk_floor_percent, unbounded}}) {
    auto value = number(doc, key, fallback, most);
    if (!value) return problem(value.error());
    *field = *value;
  }
  json unknown = json::object();
  for (const auto& [key, value] : doc.items())
    if (!is_known(key)) unknown[key] = value;
  s.unknown_keys_json = unknown.dump();
  return s;
}

fs::path privacy_settings_path(const fs::path& appdata) { return appdata / PRIVACY_SETTINGS_FILE; }

Expected<std::optional<PrivacySettings>, SettingsProblem> read_privacy_settings_file(const fs::path& path) {
  auto broken = [](std::string problem) { return Unexpected(SettingsProblem{std::move(problem), {}}); };
  // Not following a link, and not waiting for a FIFO's writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<PrivacySettings>();
    return broken(errno == ELOOP ? "the file is a symbolic link" : "the file cannot be read");
  }
  struct stat st {};
  std::string text;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) <= MAX_PRIVACY_SETTINGS_BYTES) {
    // One byte more than the limit shows a file that grew meanwhile.
    text.resize(MAX_PRIVACY_SETTINGS_BYTES + 1);
    std::size_t got = 0;
    for (ssize_t n; got < text.size() && (n = ::read(fd, text.data() + got, text.size() - got)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return broken("the file cannot be read");
      }
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!regular) return broken("the file is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > MAX_PRIVACY_SETTINGS_BYTES ||
      text.size() > MAX_PRIVACY_SETTINGS_BYTES)
    return broken(fmt::format("the file is larger than {} KiB", MAX_PRIVACY_SETTINGS_BYTES / 1024));
  auto parsed = parse_privacy_settings(text);
  if (!parsed) return Unexpected(parsed.error());
  return std::optional<PrivacySettings>(std::move(*parsed));
}

LoadedSettings load_privacy_settings(const fs::path& appdata) {
  LoadedSettings loaded;
  auto read = read_privacy_settings_file(privacy_settings_path(appdata));
  if (!read) {
    loaded.state = SettingsState::broken;
    loaded.problem = read.error().text();
  } else if (*read) {
    loaded.settings = std::move(**read);
    loaded.state = SettingsState::read;
  }
  return loaded;
}

bool set_aside_broken_settings(const fs::path& appdata) {
  const fs::path path = privacy_settings_path(appdata);
  return ::rename(path.c_str(), (appdata / "privacy.json.bad").c_str()) == 0;
}

std::string privacy_settings_text(const PrivacySettings& s) {
  json doc = json::parse(s.unknown_keys_json, nullptr, false);
  if (!doc.is_object()) doc = json::object();
  doc["version"] = 1;
  doc["excludedSites"] = s.excluded_sites;
  doc["excludedApps"] = s.excluded_apps;
  doc["retentionDays"] = as_number(s.retention_days);
  doc["storageBudgetGB"] = as_number(s.storage_budget_gb);
  doc["diskFloorMB"] = as_number(s.disk_floor_mb);
  doc["diskFloorPercent"] = as_number(s.disk_floor_percent);
  return doc.dump(2) + "\n";
}

Expected<void> save_privacy_settings(const fs::path& appdata, const PrivacySettings& s) {
  const std::string text = privacy_settings_text(s);
  const fs::path target = privacy_settings_path(appdata);
  const fs::path tmp = appdata / ".privacy.json.tmp";
  const auto saved = replace_file(target, tmp, text);
  if (!saved)
    return Unexpected(std::string(saved.error().what()) + " " + tmp.string() + ": " +
                      std::strerror(saved.error().code));
  return {};
}

std::optional<std::string> normalize_site_entry(std::string_view text) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text = text.substr(scheme + 3);
  text = text.substr(0, text.find_first_of("?#"));
  const auto slash = text.find('/');
  std::string host = host_of_authority(text.substr(0, slash));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.front() == '.') return std::nullopt;
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80 || c == '[' || c == ']' ||
          c == ':'))
      return std::nullopt;
  std::string path = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (unsigned char c : path)
    if (std::isspace(c) || c < 0x20) return std::nullopt;
  return host + path;
}

std::string host_of_authority(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return lower(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  authority = authority.substr(0, authority.find(':'));
  // "example.org." names the same host.
  while (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  return lower(authority);
}

std::string canonical_host(std::string_view host) {
  std::string decoded;
  decoded.reserve(host.size());
  auto hex = [](char c) {
    return c >= '0' && c <= '9'                     ? c - '0'
           : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                    : -1;
  };
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && hex(host[i + 1]) >= 0 && hex(host[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(host[i + 1]) * 16 + hex(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  while (!decoded.empty() && decoded.back() == '.') decoded.pop_back();
  const bool ascii = std::all_of(decoded.begin(), decoded.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) return lower(decoded);
  // An international name in its ASCII form, the one the browser puts in the address bar
  // of some pages and not of others.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
  }();
  if (!idna || decoded.size() > 1024) return lower(decoded);
  char out[1024 * 4];
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()), out,
                                           sizeof out, &info, &status);
  if (U_FAILURE(status) || n <= 0 || n > static_cast<int32_t>(sizeof out)) return lower(decoded);
  return lower(std::string_view(out, static_cast<std::size_t>(n)));
}

bool host_matches(std::string_view entry, std::string_view host) {
  const std::string want = canonical_host(entry_host(entry));
  if (want.empty()) return false;
  const std::string h = canonical_host(host);
  if (h == want) return true;
  return h.size() > want.size() && h.ends_with(want) && h[h.size() - want.size() - 1] == '.';
}

bool site_matches(std::string_view entry, std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (!host_matches(entry, host_of_authority(authority))) return false;
  const std::string_view prefix = entry_path(entry);
  if (prefix.empty()) return true;
  const std::string_view path = path_of(url);
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::uint64_t disk_floor_bytes(const PrivacySettings& settings, std::uint64_t volume_size) {
  const double by_size = settings.disk_floor_mb * 1024.0 * 1024.0;
  const double by_share = settings.disk_floor_percent / 100.0 * static_cast<double>(volume_size);
  // A floor past the disk's size pauses capture all the same; clamped, it always converts.
  const double floor = std::min(by_size, by_share);
  if (!(floor > 0)) return 0;
  return static_cast<std::uint64_t>(std::min(floor, static_cast<double>(volume_size)));
}

}  // namespace lumaret

#include "capture/skip_rules.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace lumaret {

namespace {

// Schemes under which Chromium, Chrome, Firefox and Safari show their own pages.
constexpr std::string_view kInternalSchemes[] = {
    "about",    "chrome",      "chrome-untrusted", "chrome-search", "chrome-extension",     "chrome-error",
    "devtools", "view-source", "moz-extension",    "resource",      "safari-web-extension", "favorites",
};

std::string lowercaseASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The local path of a "file:" address (after the scheme), or nothing for another host.
std::optional<std::string> localPath(std::string_view rest) {
  if (rest.substr(0, 2) != "//") return std::string(rest);  // "file:/path"
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string host = lowercaseASCII(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  if (slash == std::string_view::npos) return std::string("/");
  rest.remove_prefix(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// Absolute, with "." and ".." and links resolved as far as the path exists.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path relative = resolved(path).lexically_relative(resolved(folder));
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool isArchiveServerPage(std::string_view address) {
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lowercaseASCII(address.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = address.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  const std::size_t portColon = authority.rfind(':');
  if (portColon == std::string_view::npos || authority.substr(portColon + 1) != "5000") return false;
  std::string host = lowercaseASCII(authority.substr(0, portColon));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "127.0.0.1" || host == "localhost";
}

bool isBrowserOwnPage(std::string_view address, const platform::Path& appDataFolder) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = lowercaseASCII(address.substr(0, colon));
  if (std::find(std::begin(kInternalSchemes), std::end(kInternalSchemes), scheme) !=
      std::end(kInternalSchemes))
    return true;
  if (scheme != "file" || appDataFolder.empty()) return false;
  const std::optional<std::string> path = localPath(address.substr(colon + 1));
  return path && !path->empty() && isInside(percentDecoded(*path), appDataFolder);
}

}  // namespace lumaret

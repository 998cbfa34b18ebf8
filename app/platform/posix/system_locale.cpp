#include "platform/posix/system_locale.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumaret::platform::posix {

namespace {

std::string systemTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) return *tz == ':' ? tz + 1 : tz;
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && !name.empty()) return name;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", ec);
  std::string text = target.string();
  if (size_t at = text.find("zoneinfo/"); !ec && at != std::string::npos) return text.substr(at + 9);
  return "UTC";
}

std::string systemLocale() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string name(v);
    name = name.substr(0, name.find_first_of(".@"));
    return name == "C" || name == "POSIX" || name.empty() ? "en_US" : name;
  }
  return "en_US";
}

}  // namespace

SystemLocale::SystemLocale() : timeZone_(systemTimeZone()), locale_(systemLocale()) {}

}  // namespace lumaret::platform::posix

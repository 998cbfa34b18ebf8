#include "platform/posix/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace lumaret::platform::posix {

namespace {
Path absoluteFromEnv(const char* var, const Path& fallback) {
  const char* value = std::getenv(var);
  if (value && *value == '/') return Path(value);
  return fallback;
}
}  // namespace

Path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

Path dataHome() { return absoluteFromEnv("XDG_DATA_HOME", homeFolder() / ".local" / "share"); }

Path configHome() { return absoluteFromEnv("XDG_CONFIG_HOME", homeFolder() / ".config"); }

}  // namespace lumaret::platform::posix

#include "platform/posix/desktop_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atomic_file.h"

namespace lumaret::platform::posix {

namespace {

// Writes `text` to `file` through a temporary file and one rename, with the modes an ordinary
// new file gets (the umask decides).
platform::Status replaceFile(const Path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Unexpected(platform::posixError(ec.value()));
  Path temporary = file;
  temporary += ".tmp";
  FileWriteOptions options;
  options.mode = 0666;
  const auto replaced = replace_file(file, temporary, text, options);
  if (!replaced) return Unexpected(platform::posixError(replaced.error().code));
  return platform::Status();
}

std::optional<std::string> readFile(const Path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktopEntryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    keys.emplace(key, value);
  }
  return keys;
}

}  // namespace

// --- settings

Path SettingsFile::defaultLocation() { return configHome() / "lumaret" / "settings.json"; }

std::optional<std::string> SettingsFile::stringForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto text = readFile(file_);
  if (!text) return std::nullopt;
  nlohmann::json settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void SettingsFile::setString(const std::string& value, const std::string& key) {
  std::lock_guard lock(mutex_);
  nlohmann::json settings = nlohmann::json::object();
  if (auto text = readFile(file_)) {
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) {
      settings = std::move(parsed);
    } else {
      // Someone's hand-edited file: keep it for them rather than overwrite it.
      Path kept = file_;
      kept += ".bad";
      std::error_code ec;
      std::filesystem::rename(file_, kept, ec);
    }
  }
  settings[key] = value;
  // A setting that cannot be written keeps its old value, as the reader then finds it.
  (void)replaceFile(file_, settings.dump(2) + "\n");
}

// --- autostart

Path AutostartEntry::defaultLocation() { return configHome() / "autostart" / "lumaret.desktop"; }

std::string desktopEntryExec(const std::string& program) {
  // Inside double quotes `"`, `` ` ``, `$` and `\` take a backslash; then the value as a
  // whole escapes backslashes once more, and `%` is doubled (it starts field codes).
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else if (c == '\n')
      value += "\\n";
    else
      value += c;
  }
  return value;
}

std::string programOfDesktopEntryExec(const std::string& exec) {
  // Undo the value escapes, then read the first (possibly quoted) word.
  std::string unescaped;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      char next = exec[++i];
      unescaped += next == 'n' ? '\n' : next == 's' ? ' ' : next == 't' ? '\t' : next;
    } else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      unescaped += '%';
      ++i;
    } else {
      unescaped += exec[i];
    }
  }
  std::string program;
  size_t i = 0;
  while (i < unescaped.size() && unescaped[i] == ' ') ++i;
  if (i < unescaped.size() && unescaped[i] == '"') {
    for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
      if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
      program += unescaped[i];
    }
  } else {
    for (; i < unescaped.size() && unescaped[i] != ' '; ++i) program += unescaped[i];
  }
  return program;
}

platform::SMAppServiceStatus AutostartEntry::status() {
  auto text = readFile(entry_);
  if (!text) return platform::SMAppServiceStatus::notRegistered;
  auto keys = desktopEntryKeys(*text);
  auto is = [&](const char* key, const char* value) {
    auto it = keys.find(key);
    return it != keys.end() && it->second == value;
  };
  if (is("Hidden", "true") || is("X-GNOME-Autostart-enabled", "false"))
    return platform::SMAppServiceStatus::requiresApproval;
  auto exec = keys.find("Exec");
  if (exec == keys.end()) return platform::SMAppServiceStatus::notFound;
  std::string program = programOfDesktopEntryExec(exec->second);
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return platform::SMAppServiceStatus::notFound;
  if (takesOver_ && Path(program) != executable_) return platform::SMAppServiceStatus::notFound;
  return platform::SMAppServiceStatus::enabled;
}

Path loginItemProgram(const Path& executable, const Path& launcher) {
  std::error_code launcherError, executableError;
  Path resolved = std::filesystem::canonical(launcher, launcherError);
  Path self = std::filesystem::canonical(executable, executableError);
  if (!launcherError && !executableError && resolved == self) return launcher;
  return executable;
}

platform::Status AutostartEntry::registerAndReturnError() {
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lumaret\n"
      "Comment=Personal web archive\n"
      "Exec=" +
      desktopEntryExec(executable_.string()) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return replaceFile(entry_, entry);
}

// --- one instance

Path InstanceLock::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime == '/' ? Path(runtime) : homeFolder() / ".cache";
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<pid_t> InstanceLock::holder(const std::string& bundleIdentifier) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && held_ == bundleIdentifier) return ::getpid();
  // The identifier names a file: keep only characters that cannot leave the folder.
  std::string name;
  for (char c : bundleIdentifier)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  if (name.empty() || name[0] == '.') name = "_" + name;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  Path file = folder_ / (name + ".instance");
  // Close-on-exec: the archive server that this process starts must not keep the lock.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    held_ = bundleIdentifier;
    return ::getpid();
  }
  char buffer[32] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  pid_t other = n > 0 ? static_cast<pid_t>(std::atol(buffer)) : 0;
  // The holder may not have written its number yet; it still is another instance.
  return other > 0 ? other : -1;
}

}  // namespace lumaret::platform::posix

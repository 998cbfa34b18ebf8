#pragma once
// The files a Linux desktop keeps for an application: its settings under $XDG_CONFIG_HOME,
// its XDG autostart entry (the login item), and the lock that makes it one instance per
// bundle identifier. Plain files, no toolkit: usable headless and in tests.
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation.h"
#include "platform/posix/user_folders.h"
#include "platform/service_management.h"

namespace lumaret::platform::posix {

// UserDefaults in a JSON file. Every write replaces the file in one rename, so a crash
// leaves the old settings or the new ones. A file that cannot be parsed is kept beside
// it (".bad") on the next write instead of being overwritten.
class SettingsFile final : public platform::UserDefaults {
 public:
  explicit SettingsFile(Path file) : file_(std::move(file)) {}
  // $XDG_CONFIG_HOME/lumaret/settings.json
  static Path defaultLocation();

  std::optional<std::string> stringForKey(const std::string& key) override;
  void setString(const std::string& value, const std::string& key) override;
  const Path& path() const { return file_; }

 private:
  Path file_;
  std::mutex mutex_;
};

// The login item as ~/.config/autostart/<name>.desktop starting `executable`.
//   no entry                                   -> notRegistered
//   entry turned off by the user (Hidden=true or X-GNOME-Autostart-enabled=false)
//                                              -> requiresApproval (left as the user set it)
//   entry whose program no longer exists       -> notFound (registering writes it anew)
//   entry for another program, when `takesOver` (the installed program claims an entry
//   that a run from a source tree wrote)      -> notFound
//   otherwise                                  -> enabled
class AutostartEntry final : public platform::SMAppService {
 public:
  AutostartEntry(Path entryFile, Path executable, bool takesOver = false)
      : entry_(std::move(entryFile)), executable_(std::move(executable)), takesOver_(takesOver) {}
  // $XDG_CONFIG_HOME/autostart/lumaret.desktop
  static Path defaultLocation();

  platform::SMAppServiceStatus status() override;
  platform::Status registerAndReturnError() override;

 private:
  Path entry_;
  Path executable_;
  bool takesOver_;
};

// The program a login item starts: `launcher` (the installed command, /usr/bin/lumaret)
// when it leads to `executable`, so that the entry survives upgrades; else `executable`.
Path loginItemProgram(const Path& executable, const Path& launcher);

// The Exec value of a desktop entry for one program path: quoted and escaped as desktop
// entries require, so that any path runs as itself.
std::string desktopEntryExec(const std::string& program);
// The program of an Exec value written by desktopEntryExec (or a plain first word).
std::string programOfDesktopEntryExec(const std::string& exec);

// One instance per bundle identifier: the first process that takes the lock file of the
// identifier holds it until it ends. Safe against two starts at once (flock).
class InstanceLock {
 public:
  explicit InstanceLock(Path folder) : folder_(std::move(folder)) {}
  ~InstanceLock();
  // $XDG_RUNTIME_DIR, else ~/.cache.
  static Path defaultFolder();
  // The process that holds the identifier's lock: this one when it could take it, another
  // when that one runs, nothing when no lock file could be opened.
  std::optional<pid_t> holder(const std::string& bundleIdentifier);

 private:
  Path folder_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string held_;
};

}  // namespace lumaret::platform::posix

// The desktop files of the Qt shell: settings, the autostart entry's four states, the
// one-instance lock between real processes.
#include "platform/posix/desktop_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_folder.h"

namespace lumaret::platform::posix {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::TempFolder;
using platform::SMAppServiceStatus;

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(SettingsFile, KeepsValuesAcrossInstancesAndKeepsABadFile) {
  TempFolder dir;
  fs::path file = dir.path() / "lumaret" / "settings.json";
  {
    SettingsFile settings(file);
    EXPECT_FALSE(settings.stringForKey("ActionType"));
    settings.setString("Search", "ActionType");
    settings.setString("x", "Other");
    settings.setString("Toggle", "ActionType");
  }
  SettingsFile reopened(file);
  EXPECT_EQ(reopened.stringForKey("ActionType"), "Toggle");
  EXPECT_EQ(reopened.stringForKey("Other"), "x");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // A file someone broke reads as empty and is kept aside on the next write.
  writeAll(file, "{not json");
  EXPECT_FALSE(reopened.stringForKey("ActionType"));
  reopened.setString("Quit Lumaret", "ActionType");
  EXPECT_EQ(reopened.stringForKey("ActionType"), "Quit Lumaret");
  EXPECT_EQ(readAll(file.string() + ".bad"), "{not json");
}

TEST(SettingsFile, LivesUnderXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
  EXPECT_EQ(SettingsFile::defaultLocation(), fs::path("/somewhere/config/lumaret/settings.json"));
  EXPECT_EQ(AutostartEntry::defaultLocation(), fs::path("/somewhere/config/autostart/lumaret.desktop"));
  // A relative value is not a location: the home's .config serves.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(SettingsFile::defaultLocation(), fs::path("/home/someone/.config/lumaret/settings.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configHome(), fs::path("/home/someone/.config"));
}

TEST(DesktopEntryExec, QuotesAnyPathSoThatItReadsBack) {
  for (std::string program : {"/usr/bin/lumaret", "/home/a b/Lumaret.app/Contents/MacOS/Lumaret",
                              "/tmp/we\"ird $HOME `x` 100% \\back"}) {
    std::string exec = desktopEntryExec(program);
    EXPECT_EQ(programOfDesktopEntryExec(exec), program) << exec;
    EXPECT_EQ(exec.find('$') == std::string::npos || exec.find("\\\\$") != std::string::npos, true) << exec;
  }
  EXPECT_EQ(desktopEntryExec("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(desktopEntryExec("/50%"), "\"/50%%\"");
  EXPECT_EQ(programOfDesktopEntryExec("/usr/bin/other --flag"), "/usr/bin/other");
}

TEST(AutostartEntry, FourStatesAndRegistration) {
  TempFolder dir;
  fs::path entry = dir.path() / "autostart" / "lumaret.desktop";
  fs::path program = dir.path() / "My Apps" / "Lumaret";
  writeAll(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);

  AutostartEntry service(entry, program);
  EXPECT_EQ(service.status(), SMAppServiceStatus::notRegistered);

  ASSERT_TRUE(service.registerAndReturnError().has_value());
  EXPECT_EQ(service.status(), SMAppServiceStatus::enabled);
  std::string text = readAll(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"" + program.string() + "\"\n"), std::string::npos);

  // Turned off by the user: left alone, the application is told it needs approval.
  writeAll(entry, text + "Hidden=true\n");
  EXPECT_EQ(service.status(), SMAppServiceStatus::requiresApproval);
  std::string off = text;
  off.replace(off.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
  writeAll(entry, off);
  EXPECT_EQ(service.status(), SMAppServiceStatus::requiresApproval);

  // The program moved away: the entry is stale, and registering writes it anew.
  writeAll(entry, "[Desktop Entry]\nType=Application\nExec=\"/nowhere/Lumaret\"\n");
  EXPECT_EQ(service.status(), SMAppServiceStatus::notFound);
  writeAll(entry, "[Desktop Entry]\nType=Application\n");
  EXPECT_EQ(service.status(), SMAppServiceStatus::notFound);
  ASSERT_TRUE(service.registerAndReturnError().has_value());
  EXPECT_EQ(service.status(), SMAppServiceStatus::enabled);
}

TEST(AutostartEntry, TheInstalledProgramTakesOverAnEntryOfASourceTree) {
  TempFolder dir;
  fs::path entry = dir.path() / "autostart" / "lumaret.desktop";
  fs::path built = dir.path() / "checkout" / "build" / "Lumaret";
  fs::path installed = dir.path() / "usr" / "lib" / "lumaret" / "Lumaret";
  fs::path launcher = dir.path() / "usr" / "bin" / "lumaret";
  for (const fs::path& program : {built, installed}) {
    writeAll(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  fs::create_directories(launcher.parent_path());
  fs::create_symlink(installed, launcher);

  // The command leads to the installed program only; a source-tree run names itself.
  EXPECT_EQ(loginItemProgram(installed, launcher), launcher);
  EXPECT_EQ(loginItemProgram(built, launcher), built);
  EXPECT_EQ(loginItemProgram(built, dir.path() / "missing"), built);

  AutostartEntry fromTree(entry, built);
  ASSERT_TRUE(fromTree.registerAndReturnError().has_value());
  AutostartEntry fromPackage(entry, launcher, true);
  EXPECT_EQ(fromPackage.status(), SMAppServiceStatus::notFound);
  ASSERT_TRUE(fromPackage.registerAndReturnError().has_value());
  EXPECT_NE(readAll(entry).find("Exec=\"" + launcher.string() + "\"\n"), std::string::npos);
  EXPECT_EQ(fromPackage.status(), SMAppServiceStatus::enabled);
  // A later run from the tree leaves the installed entry as it is.
  EXPECT_EQ(fromTree.status(), SMAppServiceStatus::enabled);

  // An entry the user turned off stays off, whichever program it names.
  writeAll(entry, "[Desktop Entry]\nType=Application\nExec=\"" + built.string() + "\"\nHidden=true\n");
  EXPECT_EQ(fromPackage.status(), SMAppServiceStatus::requiresApproval);
}

TEST(AutostartEntry, RegistrationFailureIsAnError) {
  TempFolder dir;
  writeAll(dir.path() / "file", "");
  // The autostart folder cannot be made below a plain file.
  AutostartEntry service(dir.path() / "file" / "autostart" / "lumaret.desktop", "/bin/true");
  platform::Status result = service.registerAndReturnError();
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().localizedDescription.empty());
}

// Asks a fresh process who holds the lock; its answer comes back through the exit status:
// 0 = itself, 1 = the parent, 2 = anything else.
int holderSeenByChild(const fs::path& folder, const std::string& identifier) {
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    InstanceLock lock(folder);
    auto holder = lock.holder(identifier);
    ::_exit(holder == ::getpid() ? 0 : holder == parent ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneHolderPerBundleIdentifierUntilItEnds) {
  TempFolder dir;
  {
    InstanceLock lock(dir.path());
    EXPECT_EQ(lock.holder("app.lumaret.Lumaret"), ::getpid());
    EXPECT_EQ(lock.holder("app.lumaret.Lumaret"), ::getpid());
    EXPECT_EQ(holderSeenByChild(dir.path(), "app.lumaret.Lumaret"), 1);
    // Another identifier is another application.
    EXPECT_EQ(holderSeenByChild(dir.path(), "app.other.Tool"), 0);
    // An identifier cannot lead the lock file out of its folder.
    EXPECT_EQ(lock.holder("../../escape"), ::getpid());
    EXPECT_FALSE(fs::exists(dir.path().parent_path().parent_path() / "escape.instance"));
  }
  // The holder ended: the next start is the one instance.
  EXPECT_EQ(holderSeenByChild(dir.path(), "app.lumaret.Lumaret"), 0);
}

}  // namespace
}  // namespace lumaret::platform::posix

#include "platform/kwin/kwin_permission.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

namespace lumaret::kwin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInterfaceKey = "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `program` with no arguments, its output dropped; its exit status, or -1.
int runQuietly(const char* program) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp(program, program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string permissionEntry(const fs::path& executable) {
  // Exec is the path alone: KWin compares it whole with the caller's executable. A path with a
  // space would need quoting, which KWin's comparison does not undo, so it is written as is.
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Lumaret\n"
      << "Comment=Lets Lumaret capture browser windows on KDE Plasma\n"
      << "Exec=" << executable.string() << "\n"
      << "NoDisplay=true\n"
      << kInterfaceKey << "\n";
  return out.str();
}

fs::path permissionEntryPath(const fs::path& dataHome, const fs::path& executable) {
  const std::size_t hash = std::hash<std::string>{}(executable.string());
  std::ostringstream name;
  name << "app.lumaret.Lumaret.capture-" << std::hex << hash << ".desktop";
  return dataHome / "applications" / name.str();
}

bool packageGrants(const std::string& dataDirs, const fs::path& executable) {
  std::stringstream dirs(dataDirs.empty() ? std::string("/usr/local/share:/usr/share") : dataDirs);
  std::string dir;
  const std::string exec = "\nExec=" + executable.string() + "\n";
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string text = readAll(fs::path(dir) / "applications" / "app.lumaret.Lumaret.desktop");
    if (text.find(exec) != std::string::npos && text.find(kInterfaceKey) != std::string::npos) return true;
  }
  return false;
}

bool grantCapture(const fs::path& dataHome, const fs::path& executable, std::string* error) {
  const fs::path file = permissionEntryPath(dataHome, executable);
  const std::string entry = permissionEntry(executable);
  if (readAll(file) == entry) return true;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << entry;
    if (!out) {
      if (error) *error = "cannot write " + file.string();
      return false;
    }
  }
  if (runQuietly("kbuildsycoca5") == 0 || runQuietly("kbuildsycoca6") == 0) return true;
  if (error) *error = "wrote " + file.string() + " but could not run kbuildsycoca5 to make KWin see it";
  return false;
}

}  // namespace lumaret::kwin

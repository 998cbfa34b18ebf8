#include "support/gnome_desktop.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/headless_desktop.h"

namespace lumaret::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kExtensionUuid = "lumaret@lumaret.app";
constexpr const char* kTestExtensionUuid = "lumaret-test@lumaret.app";

std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

std::vector<std::string> GnomeDesktop::missingPrograms() {
  std::vector<std::string> missing;
  for (const char* p : {"gnome-shell", "dbus-daemon", "gdbus", "gsettings", "chromium", "firefox-esr",
                        "/usr/libexec/at-spi-bus-launcher"})
    if (!onPath(p)) missing.push_back(p);
  return missing;
}

bool GnomeDesktop::becomeUnprivileged(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why + ": " + std::strerror(errno);
    return false;
  };
  if (!HeadlessDesktop::enterLoopbackOnlyNetwork(error)) return false;
  if (::geteuid() != 0) return true;
  if (::setgroups(0, nullptr) != 0) return fail("setgroups");
  if (::setresgid(kNobody, kNobody, kNobody) != 0) return fail("setresgid");
  if (::setresuid(kNobody, kNobody, kNobody) != 0) return fail("setresuid");
  // The shell reads a caller's /proc/PID/exe, which a process that changed its user hides.
  ::prctl(PR_SET_DUMPABLE, 1);
  return true;
}

Process GnomeDesktop::spawn(const std::vector<std::string>& argv, const std::string& logName, int passFd,
                            const std::vector<std::string>& environment) {
  SpawnOptions options;
  options.output = root_ + "/logs/" + logName + ".log";
  options.append = true;
  options.ownGroup = true;
  options.passFd = passFd;
  options.asFd = passFd >= 0 ? 3 : -1;
  options.environment = environment;
  return Process(argv, options);
}

pid_t GnomeDesktop::keep(Process process) {
  if (!process.started()) return -1;
  const pid_t pid = process.pid();
  children_.push_back(std::move(process));
  return pid;
}

pid_t GnomeDesktop::launch(const std::vector<std::string>& argv, const std::string& logName,
                           const std::vector<std::string>& environment) {
  return keep(spawn(argv, logName, -1, environment));
}

void GnomeDesktop::end(pid_t pid) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->pid() != pid) continue;
    it->stop(SIGTERM, 5s);
    children_.erase(it);
    return;
  }
}

int GnomeDesktop::run(const std::vector<std::string>& argv) {
  Process process = spawn(argv, "run");
  if (!process.started()) return -1;
  std::optional<int> status;
  while (!(status = process.wait(std::chrono::hours(1)))) {
  }
  return *status < 128 ? *status : -1;
}

bool GnomeDesktop::waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  return HeadlessDesktop::waitUntil(ready, timeout);
}

std::string GnomeDesktop::busAddress(const std::vector<std::string>& argv, const std::string& logName) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t bus = keep(spawn(argv, logName, fds[1]));
  ::close(fds[1]);
  std::string address = bus > 0 ? readLine(fds[0], 20s) : "";
  ::close(fds[0]);
  return address;
}

std::optional<std::string> GnomeDesktop::eval(const std::string& script) {
  int status = -1;
  std::string out =
      readProgramOutput({"gdbus", "call", "--session", "--timeout", "20", "--dest", "org.gnome.Shell",
                         "--object-path", "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", script},
                        &status);
  std::smatch m;
  static const std::regex reply(R"(^\(true, '(.*)'\)\s*$)");
  if (status != 0 || !std::regex_match(out, m, reply)) return std::nullopt;
  return m[1].str();
}

bool GnomeDesktop::start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why + " (logs in " + root_ + "/logs)";
    ::setenv("LUMARET_KEEP_DESKTOP", "1", 0);
    stop();
    return false;
  };
  std::vector<std::string> missing = missingPrograms();
  if (!missing.empty())
    return fail("the GNOME session's packages are not installed (missing " + missing[0] + ")");
  if (::geteuid() == 0) return fail("gnome-shell does not run as root: call becomeUnprivileged first");
  lock_ = std::make_unique<DesktopLock>();
  char tmpl[] = "/tmp/lumaret-gnome-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("cannot create a temporary folder");
  root_ = tmpl;
  home_ = root_ + "/home";
  for (const char* sub : {"/logs", "/run", "/home/.config", "/home/.cache", "/home/.local/share",
                          "/share/gnome-shell/extensions"})
    fs::create_directories(root_ + sub);
  ::chmod((root_ + "/run").c_str(), 0700);

  // The build's extension, its list of callers widened by the test's own, and the test extension.
  const fs::path extensions = root_ + "/share/gnome-shell/extensions";
  std::error_code ec;
  fs::copy(options.extensionDir, extensions / kExtensionUuid, fs::copy_options::recursive, ec);
  if (ec) return fail("cannot copy the extension from " + options.extensionDir + ": " + ec.message());
  std::string metadata = readFile(extensions / kExtensionUuid / "metadata.json");
  std::string callers;
  for (const std::string& c : options.extraCallers) callers += ", \"" + c + "\"";
  metadata = std::regex_replace(metadata, std::regex(R"(("lumaret-executables": \[[^\]]*)\])"),
                                "$1" + callers + "]");
  std::ofstream(extensions / kExtensionUuid / "metadata.json") << metadata;
  fs::copy(LUMARET_TEST_EXTENSION_DIR, extensions / kTestExtensionUuid, fs::copy_options::recursive, ec);
  if (ec) return fail("cannot copy the test extension: " + ec.message());

  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root_ + "/share:/usr/local/share:/usr/share").c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("ACCESSIBILITY_ENABLED", "1", 1);
  ::setenv("MOZ_ENABLE_WAYLAND", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "dconf", 1);
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "SESSION_MANAGER", "XAUTHORITY"})
    ::unsetenv(name);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // A stand-in system bus: the shell takes the logind path when /run/systemd/seats exists, and
  // dies at start without a system bus to ask.
  const std::string systemConf = root_ + "/system-bus.conf";
  std::ofstream(systemConf) << "<busconfig><type>system</type><listen>unix:path=" << root_
                            << "/system_bus_socket</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\"/><allow "
                               "receive_sender=\"*\"/><allow own=\"*\"/>"
                               "<allow user=\"*\"/></policy></busconfig>\n";
  std::string system = busAddress(
      {"dbus-daemon", "--config-file=" + systemConf, "--nofork", "--print-address=3"}, "system-bus");
  if (system.empty()) return fail("the stand-in system bus did not start");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.c_str(), 1);
  std::string session =
      busAddress({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, "session-bus");
  if (session.empty()) return fail("the session bus did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);

  if (run({"gsettings", "set", "org.gnome.shell", "disable-user-extensions", "false"}) != 0 ||
      run({"gsettings", "set", "org.gnome.shell", "enabled-extensions",
           std::string("['") + kExtensionUuid + "', '" + kTestExtensionUuid + "']"}) != 0 ||
      run({"gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility", "true"}) != 0)
    return fail("gsettings could not enable the extensions");

  // Accessibility on before any browser starts (Firefox does not register otherwise).
  pid_t a11y = keep(spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, "at-spi"));
  auto owned = [this](const char* name) {
    return run({"sh", "-c",
                std::string("gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path "
                            "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner ") +
                    name + " | grep -q true"}) == 0;
  };
  auto enabled = [&] {
    return owned("org.a11y.Bus") &&
           run({"gdbus", "call", "--session", "--timeout", "2", "--dest", "org.a11y.Bus", "--object-path",
                "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                "IsEnabled", "<true>"}) == 0;
  };
  if (a11y < 0 || !waitUntil(enabled, 20s)) return fail("the accessibility bus did not start");

  const std::string monitor = std::to_string(options.width) + "x" + std::to_string(options.height);
  shellPid_ = keep(spawn({"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor},
                         "gnome-shell"));
  if (shellPid_ < 0) return fail("gnome-shell did not start");
  // Up once the extension owns its name and the overview has closed (the test extension
  // closes it when the shell's start-up completes).
  auto ready = [&] {
    if (!owned("app.lumaret.Lumaret.Shell")) return false;
    std::optional<std::string> overview = eval("Main.overview.visible || Main.overview.animationInProgress");
    return overview && *overview == "false";
  };
  if (!waitUntil(ready, 120s)) return fail("gnome-shell did not come up with the extension enabled");
  if (!fs::exists(root_ + "/run/wayland-0")) return fail("gnome-shell made no Wayland socket");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  return true;
}

pid_t GnomeDesktop::launchChromium(const std::string& url, int width, int height,
                                   const std::string& profileName) {
  std::vector<std::string> argv{"chromium", "--ozone-platform=wayland"};
  for (const std::string& flag : HeadlessDesktop::chromiumFlags()) argv.push_back(flag);
  argv.push_back("--user-data-dir=" + home_ + "/" + profileName);
  argv.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  argv.push_back(url);
  return launch(argv, profileName);
}

pid_t GnomeDesktop::launchFirefox(const std::string& url, const std::string& profileName) {
  const std::string profile = home_ + "/" + profileName;
  fs::create_directories(profile);
  std::ofstream(profile + "/user.js") << HeadlessDesktop::firefoxPrefs();
  return launch({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile, url}, profileName,
                {"MOZ_ENABLE_WAYLAND=1"});
}

void GnomeDesktop::stop() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->stop(SIGTERM, 5s);
  children_.clear();
  // Whatever left its group (bus-activated services) came back to us as an orphan.
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (int round = 0; round < 3; ++round) {
    bool any = false;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string line;
      std::getline(std::ifstream(entry.path() / "stat"), line);
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      long ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      if (std::to_string(ppid) != self) continue;
      if (state != 'Z') ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      any = true;
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!root_.empty() && !std::getenv("LUMARET_KEEP_DESKTOP")) fs::remove_all(root_, ec);
  root_.clear();
  shellPid_ = -1;
  lock_.reset();
}

}  // namespace lumaret::testing

#include "wayland_session.h"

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
#include <fstream>
#include <optional>
#include <thread>

#include "support/headless_desktop.h"

namespace lumaret::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The user the session runs as: compositors refuse root.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
constexpr const char* kSocket = "lumaret-wayland";

bool onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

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

std::vector<std::string> programsFor(WaylandSession::Compositor compositor) {
  std::vector<std::string> programs{"dbus-daemon", "gdbus", "chromium", "firefox-esr",
                                    "/usr/libexec/at-spi-bus-launcher"};
  if (compositor == WaylandSession::Compositor::kwin) {
    programs.push_back("/usr/bin/kwin_wayland");
    programs.push_back("kbuildsycoca5");
  } else {
    programs.push_back("sway");
  }
  return programs;
}

}  // namespace

std::string WaylandSession::cannotRun(Compositor compositor) {
  if (::geteuid() != 0) return "the session needs root to set up its user and network namespace";
  for (const std::string& p : programsFor(compositor))
    if (!onPath(p)) return p + " is not installed: run scripts/setup";
  return "";
}

Process WaylandSession::spawn(const std::vector<std::string>& argv, const std::string& logName,
                              const std::vector<std::string>& environment, int passFd) {
  SpawnOptions options;
  options.output = logs() / (logName + ".log");
  options.append = true;
  options.ownGroup = true;
  options.environment = environment;
  options.passFd = passFd;
  options.asFd = passFd >= 0 ? 3 : -1;
  return Process(argv, options);
}

pid_t WaylandSession::keep(Process process) {
  if (!process.started()) return -1;
  const pid_t pid = process.pid();
  children_.push_back(std::move(process));
  return pid;
}

std::string WaylandSession::startBus(const std::vector<std::string>& argv, const std::string& logName) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = keep(spawn(argv, logName, {}, fds[1]));
  ::close(fds[1]);
  std::string address = pid > 0 ? readLine(fds[0], 30s) : "";
  ::close(fds[0]);
  return address;
}

bool WaylandSession::waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

int WaylandSession::run(const std::vector<std::string>& argv) {
  Process process = spawn(argv, "run");
  if (!process.started()) return -1;
  std::optional<int> status;
  while (!(status = process.wait(std::chrono::hours(1)))) {
  }
  return *status < 128 ? *status : -1;
}

bool WaylandSession::start(Compositor compositor, int width, int height, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why + " (logs in " + logs().string() + ")";
    stop();
    return false;
  };
  if (std::string why = cannotRun(compositor); !why.empty()) return fail(why);
  // Both locks before anything: the port lock's file may be root's.
  desktopLock_ = std::make_unique<DesktopLock>();
  portLock_ = std::make_unique<PortLock>();
  std::string why;
  if (!HeadlessDesktop::enterLoopbackOnlyNetwork(&why)) return fail(why);
  char tmpl[] = "/tmp/lumaret-wayland-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("cannot create a temporary folder");
  root_ = tmpl;
  for (const char* sub : {"logs", "run", "home/.config", "home/.cache", "home/.local/share"})
    fs::create_directories(root_ / sub);
  ::chmod((root_ / "run").c_str(), 0700);
  std::error_code ec;
  if (compositor == Compositor::kwin) {
    // A copy without the file capability that the installed binary carries (exec of that one
    // fails where the capability is not in the bounding set, as in containers).
    fs::copy_file("/usr/bin/kwin_wayland", root_ / "kwin_wayland", ec);
    if (ec) return fail("cannot copy kwin_wayland: " + ec.message());
    ::chmod((root_ / "kwin_wayland").c_str(), 0755);
  } else {
    std::ofstream(root_ / "sway.conf") << "xwayland disable\n"
                                       << "output HEADLESS-1 resolution " << width << "x" << height << "\n"
                                       << "default_border none\nfocus_follows_mouse no\n";
  }
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    ::lchown(entry.path().c_str(), kUser, kGroup);
  ::lchown(root_.c_str(), kUser, kGroup);
  ::chmod(root_.c_str(), 0755);
  // Descendants that leave their process group still come back to us, to be ended and reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
      ::setresuid(kUser, kUser, kUser) != 0)
    return fail(std::string("cannot become the unprivileged user: ") + std::strerror(errno));
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const fs::path home = root_ / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("ACCESSIBILITY_ENABLED", "1", 1);
  ::setenv("MOZ_ENABLE_WAYLAND", "1", 1);
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "SESSION_MANAGER", "SWAYSOCK",
                        "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "KDE_FULL_SESSION", "QT_QPA_PLATFORM"})
    ::unsetenv(v);

  // A stand-in system bus: clients that look for logind or others find a bus with nobody on it.
  const fs::path systemConf = root_ / "system-bus.conf";
  std::ofstream(systemConf) << "<busconfig><type>system</type><listen>unix:path="
                            << (root_ / "run/system_bus").string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
  std::string systemBus = startBus(
      {"dbus-daemon", "--config-file=" + systemConf.string(), "--nofork", "--print-address=3"}, "system-bus");
  if (systemBus.empty()) return fail("the stand-in system bus did not start");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.c_str(), 1);
  std::string sessionBus =
      startBus({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, "session-bus");
  if (sessionBus.empty()) return fail("the session bus did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.c_str(), 1);

  pid_t a11y = keep(spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, "at-spi"));
  auto enabled = [&] {
    return run({"sh", "-c",
                "gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path "
                "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus "
                "| grep -q true"}) == 0 &&
           run({"gdbus", "call", "--session", "--timeout", "2", "--dest", "org.a11y.Bus", "--object-path",
                "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                "IsEnabled", "<true>"}) == 0;
  };
  if (a11y < 0 || !waitUntil(enabled, 30s)) return fail("the accessibility bus did not start");

  const fs::path runtime = root_ / "run";
  if (compositor == Compositor::kwin) {
    pid_t kwin = keep(spawn({(root_ / "kwin_wayland").string(), "--virtual", "--width", std::to_string(width),
                             "--height", std::to_string(height), "--no-lockscreen", "--no-global-shortcuts",
                             "--no-kactivities", "--socket", kSocket},
                            "kwin", {"QT_QPA_PLATFORM=offscreen"}));
    auto up = [&] {
      return fs::exists(runtime / kSocket) &&
             run({"sh", "-c",
                  "gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path "
                  "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner org.kde.KWin "
                  "| grep -q true"}) == 0;
    };
    if (kwin < 0 || !waitUntil(up, 60s)) return fail("KWin did not start");
    ::setenv("WAYLAND_DISPLAY", kSocket, 1);
    // As a Plasma session names itself to its programs.
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  } else {
    pid_t sway = keep(spawn({"sway", "-c", (root_ / "sway.conf").string()}, "sway",
                            {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"}));
    fs::path socket;
    auto up = [&] {
      for (const auto& e : fs::directory_iterator(runtime, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("sway-ipc.", 0) == 0) socket = e.path();
      }
      return !socket.empty() && fs::exists(runtime / "wayland-1");
    };
    if (sway < 0 || !waitUntil(up, 60s)) return fail("sway did not start");
    ::setenv("SWAYSOCK", socket.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  }
  return true;
}

pid_t WaylandSession::launchChromium(const std::string& url, int width, int height,
                                     const std::string& profile) {
  std::vector<std::string> argv{"chromium", "--ozone-platform=wayland"};
  for (const std::string& flag : HeadlessDesktop::chromiumFlags()) argv.push_back(flag);
  argv.push_back("--user-data-dir=" + (home() / profile).string());
  argv.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  argv.push_back(url);
  return keep(spawn(argv, profile));
}

bool WaylandSession::openChromiumWindow(const std::string& url, const std::string& profile) {
  std::vector<std::string> argv{"chromium", "--ozone-platform=wayland"};
  for (const std::string& flag : HeadlessDesktop::chromiumFlags()) argv.push_back(flag);
  argv.push_back("--user-data-dir=" + (home() / profile).string());
  argv.push_back("--new-window");
  argv.push_back(url);
  return run(argv) == 0;
}

pid_t WaylandSession::launchFirefox(const std::string& url, const std::string& profile) {
  const fs::path dir = home() / profile;
  fs::create_directories(dir);
  std::ofstream(dir / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                    "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                    "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
                                    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                    "user_pref(\"toolkit.telemetry.enabled\", false);\n"
                                    "user_pref(\"app.update.enabled\", false);\n"
                                    "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
                                    "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                                    "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";
  return keep(
      spawn({"firefox-esr", "--no-remote", "--new-instance", "--profile", dir.string(), url}, profile));
}

pid_t WaylandSession::launch(const std::vector<std::string>& argv, const std::string& logName,
                             const std::vector<std::string>& environment) {
  return keep(spawn(argv, logName, environment));
}

void WaylandSession::end(pid_t pid) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->pid() != pid) continue;
    it->stop(SIGTERM, 10s);
    children_.erase(it);
    return;
  }
}

void WaylandSession::stop() {
  // Browsers and the application first, the buses last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->stop(SIGTERM, 5s);
  children_.clear();
  // Orphans that left their groups came back to us (the subreaper): end them by pid.
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (int round = 0; round < 3; ++round) {
    bool any = false;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      long ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      if (std::to_string(ppid) != self) continue;
      pid_t pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      if (state != 'Z') ::kill(pid, SIGKILL);
      any = true;
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!root_.empty() && !std::getenv("LUMARET_KEEP_DESKTOP")) fs::remove_all(root_, ec);
  root_.clear();
  portLock_.reset();
  desktopLock_.reset();
}

}  // namespace lumaret::testing

#include "support/headless_desktop.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace lumaret::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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

// Reads one line from `fd` within `timeout`; empty on timeout or end of file.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

// The window manager is ready once it has published both its check window and its client
// list (openbox sets the list when it has taken over window management).
bool windowManagerRunning() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool running = !xcb_connection_has_error(c);
  if (running) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING"}) {
      xcb_intern_atom_reply_t* a =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
      xcb_get_property_reply_t* r =
          a ? xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_ATOM_WINDOW, 0, 1), nullptr)
            : nullptr;
      running = running && r && r->type == XCB_ATOM_WINDOW;
      std::free(r);
      std::free(a);
    }
  }
  xcb_disconnect(c);
  return running;
}

const char* kChromiumFlags[] = {
    "--no-sandbox",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-gpu",
    "--disable-quic",
    "--password-store=basic",
    "--no-default-browser-check",
    "--force-renderer-accessibility",
    "--test-type",
    "--disable-features=Translate,MediaRouter,OptimizationHints",
};

// Firefox stays off the network and shows no first-run pages.
const char* kFirefoxPrefs = R"(user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("browser.region.network.url", "");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.firstRunURL", "");
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.newtab.preload", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("media.gmp-manager.url", "");
)";

}  // namespace

std::vector<std::string> HeadlessDesktop::missingPrograms() {
  std::vector<std::string> missing;
  for (const char* p : {"Xvfb", "dbus-daemon", "openbox", "gdbus", "chromium", "firefox-esr",
                        "/usr/libexec/at-spi-bus-launcher"}) {
    if (!onPath(p)) missing.push_back(p);
  }
  return missing;
}

bool HeadlessDesktop::enterLoopbackOnlyNetwork(std::string* error) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (error) *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags |= IFF_UP;
    ok = ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok && error) *error = std::string("bringing up lo: ") + std::strerror(errno);
  if (s >= 0) ::close(s);
  return ok;
}

Process HeadlessDesktop::spawn(const std::vector<std::string>& argv, const std::string& logName, int passFd,
                               int asFd) {
  SpawnOptions options;
  options.output = root_ + "/logs/" + logName + ".log";
  options.append = true;
  // Its own process group, so that ending it reaches the helpers it starts.
  options.ownGroup = true;
  options.passFd = passFd;
  options.asFd = asFd;
  return Process(argv, options);
}

pid_t HeadlessDesktop::keep(Process process) {
  if (!process.started()) return -1;
  const pid_t pid = process.pid();
  children_.push_back(std::move(process));
  return pid;
}

int HeadlessDesktop::run(const std::vector<std::string>& argv) {
  Process process = spawn(argv, "run");
  if (!process.started()) return -1;
  std::optional<int> status;
  while (!(status = process.wait(std::chrono::hours(1)))) {
  }
  return *status < 128 ? *status : -1;
}

bool HeadlessDesktop::waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool HeadlessDesktop::start(int width, int height, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    stop();
    return false;
  };
  std::vector<std::string> missing = missingPrograms();
  if (!missing.empty())
    return fail("the desktop packages are not installed (missing " + missing[0] + "): run scripts/setup");
  lock_ = std::make_unique<DesktopLock>();
  char tmpl[] = "/tmp/lumaret-desktop-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("cannot create a temporary folder");
  root_ = tmpl;
  home_ = root_ + "/home";
  for (const char* sub : {"/logs", "/run", "/home", "/home/.config", "/home/.cache", "/home/.local/share"}) {
    fs::create_directories(root_ + sub);
  }
  ::chmod((root_ + "/run").c_str(), 0700);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  // Chromium registers with the accessibility bus only when accessibility is on at its start.
  ::setenv("ACCESSIBILITY_ENABLED", "1", 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("SESSION_MANAGER");
  ::unsetenv("WAYLAND_DISPLAY");
  // Descendants that leave their process group still come back to us, to be ended and reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -noreset: the server must not reset when its last client leaves, or a client connecting in
  // that moment (the window manager) fails.
  pid_t xvfb = keep(spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                          "xvfb", fds[1], 3));
  ::close(fds[1]);
  std::string number = xvfb > 0 ? readLine(fds[0], 20s) : "";
  ::close(fds[0]);
  if (number.empty()) return fail("Xvfb did not report a display");
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);

  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
  pid_t bus = keep(spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, "dbus", fds[1], 3));
  ::close(fds[1]);
  std::string address = bus > 0 ? readLine(fds[0], 20s) : "";
  ::close(fds[0]);
  if (address.empty()) return fail("the session bus did not report its address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  pid_t wm = keep(spawn({"openbox", "--sm-disable"}, "openbox"));
  if (wm < 0 || !waitUntil(windowManagerRunning, 20s)) {
    return fail("openbox did not start on " + display_ + " (logs in " + root_ + "/logs)");
  }

  pid_t a11y = keep(spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, "at-spi"));
  // Only once the launcher owns its name: asking earlier would have the bus start a second one.
  auto owned = [this] {
    return run({"sh", "-c",
                "gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path "
                "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus "
                "| grep -q true"}) == 0;
  };
  auto enabled = [&] {
    return owned() &&
           run({"gdbus", "call", "--session", "--timeout", "2", "--dest", "org.a11y.Bus", "--object-path",
                "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                "IsEnabled", "<true>"}) == 0;
  };
  if (a11y < 0 || !waitUntil(enabled, 20s)) return fail("the accessibility bus did not start");
  return true;
}

std::string HeadlessDesktop::firefoxPrefs() { return kFirefoxPrefs; }

std::vector<std::string> HeadlessDesktop::chromiumFlags() {
  return {std::begin(kChromiumFlags), std::end(kChromiumFlags)};
}

std::vector<std::string> HeadlessDesktop::chromiumCommand(const std::string& profileName) const {
  std::vector<std::string> argv{"chromium"};
  argv.insert(argv.end(), std::begin(kChromiumFlags), std::end(kChromiumFlags));
  argv.push_back("--user-data-dir=" + home_ + "/" + profileName);
  return argv;
}

pid_t HeadlessDesktop::launchChromium(const std::string& url, int x, int y, int width, int height,
                                      const std::string& profileName) {
  std::vector<std::string> argv = chromiumCommand(profileName);
  argv.push_back("--window-position=" + std::to_string(x) + "," + std::to_string(y));
  argv.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  argv.push_back(url);
  return keep(spawn(argv, profileName));
}

bool HeadlessDesktop::openChromiumWindow(const std::string& url, const std::string& profileName) {
  std::vector<std::string> argv = chromiumCommand(profileName);
  argv.push_back("--new-window");
  argv.push_back(url);
  return run(argv) == 0;
}

bool HeadlessDesktop::openChromiumTab(const std::string& url, const std::string& profileName) {
  std::vector<std::string> argv = chromiumCommand(profileName);
  argv.push_back(url);
  return run(argv) == 0;
}

bool HeadlessDesktop::pressKeys(std::uint32_t window, const std::string& keys) {
  const std::string id = std::to_string(window);
  // A window manager that never confirms the activation must not hold the test for good.
  return run({"timeout", "30", "xdotool", "windowactivate", "--sync", id}) == 0 &&
         run({"timeout", "30", "xdotool", "key", "--clearmodifiers", keys}) == 0;
}

bool HeadlessDesktop::openChromiumIncognitoWindow(const std::string& url, const std::string& profileName) {
  std::vector<std::string> argv = chromiumCommand(profileName);
  argv.push_back("--incognito");
  argv.push_back(url);
  return run(argv) == 0;
}

bool HeadlessDesktop::openFirefoxPrivateWindow(const std::string& url, const std::string& profileName) {
  // Handed to the running instance, which opens the window; this process then ends.
  return launch(
             {"firefox-esr", "--no-remote", "--profile", home_ + "/" + profileName, "--private-window", url},
             profileName + "-private") > 0;
}

pid_t HeadlessDesktop::launchFirefox(const std::string& url, const std::string& profileName,
                                     const std::string& extraPrefs) {
  std::string profile = home_ + "/" + profileName;
  fs::create_directories(profile);
  std::ofstream(profile + "/user.js") << kFirefoxPrefs << extraPrefs;
  return keep(
      spawn({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile, url}, profileName));
}

pid_t HeadlessDesktop::launch(const std::vector<std::string>& argv, const std::string& logName) {
  return keep(spawn(argv, logName));
}

void HeadlessDesktop::end(pid_t pid) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->pid() != pid) continue;
    endChild(*it);
    children_.erase(it);
    return;
  }
}

// SIGTERM to the program's group, a few seconds to go, then SIGKILL to whatever is left of it.
void HeadlessDesktop::endChild(Process& child) { child.stop(SIGTERM, 5s); }

void HeadlessDesktop::stop() {
  // Browsers first, the X server last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) endChild(*it);
  children_.clear();
  // Whatever left its group came back to us as an orphan: end those by pid, then reap.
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
  lock_.reset();
}

}  // namespace lumaret::testing

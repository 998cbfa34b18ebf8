// What one window capture costs on each Linux desktop: the round trip the capture waits, and the
// CPU time the compositor (or X server) spends on it, with one real Chromium window showing a
// page, on a private headless desktop. One desktop per run, as each holds the desktop lock:
//
//   build/bench/wayland/wayland_capture_cost kwin|sway|x11 [captures]
//
// KWin: ScreenShot2.CaptureWindow through a pipe, cropped to the frame (the listing script's
// round trip too); sway: screencopy of the window's region into shared memory; X11: XComposite
// through the X11 backend. Medians of `captures` (default 30) calls, CPU as the mean per call.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "executable.h"
#include "linuxcap/page_server.h"
#include "platform/kwin/kwin_permission.h"
#include "platform/kwin/kwin_session.h"
#include "platform/linux/x11_desktop.h"
#include "platform/wlroots/screencopy.h"
#include "platform/wlroots/sway_ipc.h"
#include "support/headless_desktop.h"
#include "wayland/wayland_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumaret::testing::WaylandSession;

// The pid of this process's child named `comm`, or -1.
pid_t childNamed(const std::string& comm) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    long ppid = 0;
    char state;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == comm)
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}

// User plus system CPU time of `pid` so far, in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

struct Figures {
  double medianMs = 0;
  double cpuPerCallMs = 0;
  double ownCpuPerCallMs = 0;
  int failures = 0;
};

Figures measure(int calls, pid_t server, const std::function<bool()>& call) {
  std::vector<double> times;
  int failures = 0;
  const double cpuBefore = cpuMs(server), ownBefore = cpuMs(::getpid());
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    if (!call()) ++failures;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double cpuAfter = cpuMs(server), ownAfter = cpuMs(::getpid());
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], (cpuAfter - cpuBefore) / calls, (ownAfter - ownBefore) / calls, failures};
}

// `bytes`: what one call hands from the server to this process (0 for a list).
void report(const char* desktop, const char* what, int width, int height, double bytes, const Figures& f) {
  std::printf(
      "%-5s %-8s %4dx%-4d  round trip %7.2f ms (median)  server CPU %6.2f ms/call  own CPU %6.2f ms/call  "
      "%5.2f MB  failures %d\n",
      desktop, what, width, height, f.medianMs, f.cpuPerCallMs, f.ownCpuPerCallMs, bytes / 1e6, f.failures);
}

const char* kPage =
    "<!doctype html><html><head><title>Capture Cost</title></head><body style='font:18px sans-serif'>"
    "<h1>Capture Cost</h1><p>A page of ordinary words.</p></body></html>";

int runKWin(int calls) {
  WaylandSession session;
  std::string error;
  if (!session.start(WaylandSession::Compositor::kwin, 1280, 800, &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  lumaret::testing::PageServer pages;
  pages.set("/page.html", kPage);
  if (!pages.start() || session.launchChromium(pages.url("/page.html"), 1200, 740) <= 0) return 1;
  auto kwin = lumaret::kwin::Session::open(&error);
  if (!kwin) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  // This program grants itself the capture right as the application does.
  if (!lumaret::kwin::grantCapture(session.dataHome(), lumaret::executable_path(), &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  lumaret::kwin::Window window;
  auto captured = [&] {
    auto listed = kwin->windows(Clock::now() + 10s);
    if (!std::holds_alternative<std::vector<lumaret::kwin::Window>>(listed)) return false;
    for (const auto& w : std::get<std::vector<lumaret::kwin::Window>>(listed))
      if (w.caption.find("Capture Cost") != std::string::npos) window = w;
    return !window.uuid.empty() &&
           std::holds_alternative<lumaret::kwin::Picture>(kwin->capture(window, Clock::now() + 10s));
  };
  if (!WaylandSession::waitUntil(captured, 120s))
    return std::fprintf(stderr, "no capture: %s\n", kwin->lastError().c_str()), 1;
  const pid_t server = childNamed("kwin_wayland");
  report(
      "kwin", "list", 0, 0, 0, measure(calls, server, [&] {
        return std::holds_alternative<std::vector<lumaret::kwin::Window>>(kwin->windows(Clock::now() + 10s));
      }));
  // Raw rows of the buffer through a pipe, shadow included.
  report("kwin", "capture", window.frame.width, window.frame.height,
         4.0 * window.buffer.width * window.buffer.height, measure(calls, server, [&] {
           return std::holds_alternative<lumaret::kwin::Picture>(kwin->capture(window, Clock::now() + 10s));
         }));
  return 0;
}

int runSway(int calls) {
  WaylandSession session;
  std::string error;
  if (!session.start(WaylandSession::Compositor::sway, 1280, 800, &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  lumaret::testing::PageServer pages;
  pages.set("/page.html", kPage);
  if (!pages.start() || session.launchChromium(pages.url("/page.html"), 1200, 740) <= 0) return 1;
  lumaret::wlroots::View view;
  auto shown = [&] {
    auto tree = lumaret::wlroots::getTree(std::getenv("SWAYSOCK"), 5000, nullptr);
    auto views = tree ? lumaret::wlroots::parseTree(*tree) : std::nullopt;
    for (const auto& v : views.value_or(std::vector<lumaret::wlroots::View>{}))
      if (v.title.find("Capture Cost") != std::string::npos) view = v;
    return view.id != 0;
  };
  if (!WaylandSession::waitUntil(shown, 120s)) return 1;
  auto copier = lumaret::wlroots::Screencopy::open(&error);
  if (!copier) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  const pid_t server = childNamed("sway");
  report("sway", "list", 0, 0, 0, measure(calls, server, [&] {
           return lumaret::wlroots::getTree(std::getenv("SWAYSOCK"), 5000, nullptr).has_value();
         }));
  // Rows copied into shared memory: nothing crosses the socket but the request.
  report("sway", "capture", view.content.width, view.content.height,
         4.0 * view.content.width * view.content.height, measure(calls, server, [&] {
           lumaret::wlroots::Pixels pixels;
           return copier->copy(view.output, view.content.x, view.content.y, view.content.width,
                               view.content.height, Clock::now() + 10s, pixels, nullptr);
         }));
  return 0;
}

int runX11(int calls) {
  lumaret::testing::HeadlessDesktop desktop;
  std::string error;
  if (!lumaret::testing::HeadlessDesktop::enterLoopbackOnlyNetwork(&error) ||
      !desktop.start(1280, 800, &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  lumaret::testing::PageServer pages;
  pages.set("/page.html", kPage);
  if (!pages.start() || desktop.launchChromium(pages.url("/page.html"), 0, 0, 1200, 740) <= 0) return 1;
  auto x11 = lumaret::linuxdesk::X11Desktop::open("", &error);
  if (!x11) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  lumaret::linuxdesk::X11Window window;
  auto shown = [&] {
    for (const auto& w : x11->listOnScreenWindows())
      if (w.title.find("Capture Cost") != std::string::npos) window = w;
    return window.id != 0;
  };
  if (!lumaret::testing::HeadlessDesktop::waitUntil(shown, 120s)) return 1;
  const pid_t server = childNamed("Xvfb");
  report("x11", "list", 0, 0, 0, measure(calls, server, [&] { return !x11->listOnScreenWindows().empty(); }));
  report("x11", "capture", window.frame.width, window.frame.height,
         4.0 * window.frame.width * window.frame.height,
         measure(calls, server, [&] { return x11->captureWindow(window.id).has_value(); }));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string desktop = argc > 1 ? argv[1] : "";
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  if (desktop == "kwin") return runKWin(calls);
  if (desktop == "sway") return runSway(calls);
  if (desktop == "x11") return runX11(calls);
  std::fprintf(stderr, "usage: %s kwin|sway|x11 [captures]\n", argv[0]);
  return 2;
}

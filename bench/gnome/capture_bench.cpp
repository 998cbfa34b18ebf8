// The cost of one capture of a 1280x768 Chromium window showing a page of text: on X11
// (XComposite, the X server's CPU) and on GNOME Shell on Wayland through Lumaret's extension
// (the shell's CPU), each format the extension offers (PNG, raw rows) taken in turn, A B A B.
// Per capture: the round trip's median and worst, the display server's CPU, this process's
// CPU (reading, decoding), and the bytes that crossed.
//
//   build/bench/gnome/gnome_capture_bench [captures per format, 30]
//
// The GNOME half gives up root for good (the shell does not run as root), so X11 runs first.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "page_server.h"
#include "platform/gnome/shell_extension.h"
#include "platform/linux/x11_desktop.h"
#include "support/gnome_desktop.h"
#include "support/headless_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumaret::testing::GnomeDesktop;
using lumaret::testing::HeadlessDesktop;
using lumaret::testing::PageServer;
using Clock = std::chrono::steady_clock;

std::string page() {
  std::string html =
      "<!doctype html><html><head><meta charset='utf-8'><title>Bench page</title></head>"
      "<body style='font:16px sans-serif'><h1>Bench page</h1>";
  for (int i = 0; i < 300; ++i)
    html +=
        "<p>Paragraph " + std::to_string(i) + " holds a few ordinary words and <a href='#'>a link</a>.</p>";
  return html + "</body></html>";
}

// CPU time (user + system) of a process, in ms.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
              &stime);
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ownCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](timeval t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Figures {
  explicit Figures(std::string name) : what(std::move(name)) {}
  std::string what;
  std::vector<double> wall;
  double serverCpu = 0;
  double ownCpu = 0;
  size_t bytes = 0;
  int width = 0, height = 0;
  int failures = 0;
};

void print(const Figures& f) {
  std::vector<double> w = f.wall;
  std::sort(w.begin(), w.end());
  const double n = std::max<double>(1, static_cast<double>(w.size()));
  std::printf(
      "%-26s %4dx%-4d  round trip median %6.1f ms  max %6.1f ms  server CPU %6.1f ms  own CPU %5.1f ms  %8zu "
      "bytes  (%zu captures, %d failed)\n",
      f.what.c_str(), f.width, f.height, w.empty() ? 0 : w[w.size() / 2], w.empty() ? 0 : w.back(),
      f.serverCpu / n, f.ownCpu / n, w.empty() ? 0 : f.bytes / w.size(), w.size(), f.failures);
}

// Times `capture` once into `f`; `serverPid`'s CPU counts as the display server's.
template <class Capture>
void timeOne(Figures& f, pid_t serverPid, Capture capture) {
  const double server = cpuMs(serverPid), own = ownCpuMs();
  const auto start = Clock::now();
  const bool ok = capture();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.serverCpu += cpuMs(serverPid) - server;
  f.ownCpu += ownCpuMs() - own;
  if (ok) {
    f.wall.push_back(wall);
  } else {
    ++f.failures;
  }
}

pid_t childNamed(const std::string& name) {
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    long ppid = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 2, "%*c %ld", &ppid) == 1 &&
        std::to_string(ppid) == self)
      return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return -1;
}

bool x11Half(int captures) {
  HeadlessDesktop desktop;
  std::string error;
  if (!desktop.start(1280, 800, &error)) {
    std::fprintf(stderr, "X11 desktop: %s\n", error.c_str());
    return false;
  }
  PageServer pages;
  pages.set("/bench.html", page());
  pages.start();
  desktop.launchChromium(pages.url("/bench.html"), 0, 0, 1280, 768);
  auto x11 = lumaret::linuxdesk::X11Desktop::open("", &error);
  if (!x11) return false;
  uint32_t id = 0;
  HeadlessDesktop::waitUntil(
      [&] {
        for (const auto& w : x11->listOnScreenWindows())
          if (w.title.rfind("Bench page", 0) == 0) id = w.id;
        return id != 0;
      },
      60s);
  const pid_t xvfb = childNamed("Xvfb");
  Figures f("X11 (XComposite)");
  for (int i = 0; i < captures; ++i)
    timeOne(f, xvfb, [&] {
      auto image = x11->captureWindow(id);
      if (image) {
        f.width = image->width;
        f.height = image->height;
        f.bytes += image->rgba.size();
      }
      return image.has_value();
    });
  print(f);
  return true;
}

bool gnomeHalf(int captures) {
  std::string error;
  if (!GnomeDesktop::becomeUnprivileged(&error)) {
    std::fprintf(stderr, "GNOME: %s\n", error.c_str());
    return false;
  }
  GnomeDesktop desktop;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (!desktop.start(
          {.width = 1280, .height = 800, .extensionDir = LUMARET_EXTENSION_DIR, .extraCallers = {self}},
          &error)) {
    std::fprintf(stderr, "GNOME: %s\n", error.c_str());
    return false;
  }
  PageServer pages;
  pages.set("/bench.html", page());
  pages.start();
  desktop.launchChromium(pages.url("/bench.html"), 1280, 768);
  auto extension = lumaret::gnome::ShellExtension::connect(&error);
  if (!extension) return false;
  uint64_t id = 0;
  GnomeDesktop::waitUntil(
      [&] {
        auto listed = extension->list();
        if (auto* windows = std::get_if<std::vector<lumaret::gnome::ShellWindow>>(&listed))
          for (const auto& w : *windows)
            if (w.title.rfind("Bench page", 0) == 0) id = w.id;
        return id != 0;
      },
      60s);
  using lumaret::gnome::PixelFormat;
  Figures png("GNOME extension, PNG"), raw("GNOME extension, raw");
  for (int i = 0; i < 2 * captures; ++i) {
    Figures& f = i % 2 ? raw : png;
    const PixelFormat format = i % 2 ? PixelFormat::raw : PixelFormat::png;
    timeOne(f, desktop.shellPid(), [&] {
      auto picture = extension->capture(id, format, Clock::now() + 5s);
      auto* image = std::get_if<lumaret::gnome::ShellImage>(&picture);
      if (image) {
        f.width = image->width;
        f.height = image->height;
        f.bytes += extension->lastWire().bytes;
      }
      return image != nullptr;
    });
  }
  print(png);
  print(raw);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int captures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const bool x11 = x11Half(captures);
  const bool gnome = gnomeHalf(captures);
  return x11 && gnome ? 0 : 1;
}

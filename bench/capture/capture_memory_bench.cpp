// The application's memory over a day of capture: the capture passes of the capture loop on
// the simulated desktop, one every 5 seconds of a clock that moves as fast as the passes run.
// Three browser windows are on screen; every minute one of them shows a new page, which is
// archived (a screenshot and a page record), and every hour the drop folder is emptied as the
// server would. The resident set size is read after the first hour of passes and after 24.
//
//   build/bench/capture/capture_memory_bench [--hours=24]
//
// Target: the RSS after 24 hours within 10 % of the RSS after the first hour, with the log that
// a real run has (journal and standard error). The same passes with every log record kept in
// memory, as the simulated desktop's log does, run beside it for comparison. Each variant runs
// in a process of its own, so that neither inherits the other's heap.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "capture/capture_cycle.h"
#include "platform/posix/log_sinks.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_desktop.h"
#include "synthetic_page.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using platform::CGRectMake;

constexpr int kPassesPerHour = 3600 / 5;
constexpr uint32_t kWidth = 960;
constexpr uint32_t kHeight = 600;

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Browser {
  const char* name;
  pid_t pid;
  const char* bundleIdentifier;
};
constexpr Browser kBrowsers[] = {{"Chromium", 601, "org.chromium.Chromium"},
                                 {"Google Chrome", 602, "com.google.Chrome"},
                                 {"Firefox", 603, "org.mozilla.firefox"}};

// Window `i` shows page `page`: its title, address and pixels change with it. The accessibility
// tree is built once and changed in place, so that the simulator's own store does not grow.
class Windows {
 public:
  explicit Windows(platform::sim::SimDesktop& desktop) : desktop_(desktop) {
    for (int i = 0; i < 3; ++i) {
      const Browser& browser = kBrowsers[i];
      desktop.addApplication({browser.name, browser.pid, browser.bundleIdentifier});
      const auto frame = CGRectMake(60.0 * i, 25, kWidth, kHeight);
      desktop.addWindow(platform::sim::makeWindow(100 + i, browser.pid, "", frame));
      webAreas_[i] = desktop.accessibility().addWindow(browser.pid, frame).child().role("AXWebArea");
      for (int p = 0; p < 40; ++p)
        webAreas_[i].child().role("AXGroup").staticText("Paragraph " + std::to_string(p) + " of the article");
      show(i, i);
    }
  }

  void show(int i, int page) {
    const std::string title = "Article " + std::to_string(page) + " of window " + std::to_string(i);
    const platform::PixelImage pixels = bench::syntheticPage(kWidth, kHeight, 1 + page);
    desktop_.updateWindow(100 + i, [&](platform::sim::SimWindow& window) {
      window.title = window.windowListName = title;
      window.pixels = platform::CGImage{pixels.width, pixels.height, pixels.pixels};
    });
    const bool chrome = std::strcmp(kBrowsers[i].name, "Firefox") != 0;
    webAreas_[i].set(chrome ? "AXTitle" : "AXDescription", title);
    webAreas_[i].url("https://news.example.org/" + std::to_string(page));
  }

 private:
  platform::sim::SimDesktop& desktop_;
  platform::sim::SimAXElement webAreas_[3];
};

// Runs the passes of `hours` hours with the given log and prints "<first hour KB> <last KB>".
int runPasses(bool keepLogInMemory, int hours) {
  std::string pattern = (fs::temp_directory_path() / "lumaret-memory-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  platform::sim::SimDesktop desktop;
  desktop.setApplicationSupportFolder(root);
  Windows windows(desktop);

  platform::ApplicationLogSink realLog(false);
  platform::Platform world = desktop.platform();
  if (!keepLogInMemory) world.log = &realLog;
  platform::InstalledPlatform installed(world);
  // The archiver's word-limit lines go to standard output; the report needs it clean.
  std::streambuf* saved = std::cout.rdbuf(nullptr);

  long firstHour = 0;
  int page = 3;
  for (int pass = 1; pass <= hours * kPassesPerHour; ++pass) {
    capturePass();
    desktop.advance(std::chrono::seconds(5));
    if (pass % 12 == 0) {
      windows.show(page % 3, page);
      ++page;
    }
    if (pass % kPassesPerHour == 0) {
      for (const auto& entry : fs::directory_iterator(root / "lumaret" / "AppData"))
        if (entry.is_directory()) fs::remove_all(entry.path());
      if (pass == kPassesPerHour) firstHour = residentKilobytes();
    }
  }
  const long last = residentKilobytes();
  std::cout.rdbuf(saved);
  gWindows.clear();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::printf("%ld %ld\n", firstHour, last);
  return 0;
}

struct Figures {
  long firstHour = -1;
  long last = -1;
};

Figures runChild(const char* self, const char* variant, int hours) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string hoursArgument = "--hours=" + std::to_string(hours);
    ::execl(self, self, variant, hoursArgument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Figures figures;
  if (std::sscanf(output.c_str(), "%ld %ld", &figures.firstHour, &figures.last) != 2) return {};
  return figures;
}

}  // namespace
}  // namespace lumaret

int main(int argc, char** argv) {
  int hours = 24;
  const char* variant = nullptr;
  std::string filter = ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--hours=", 8) == 0)
      hours = std::max(2, std::atoi(argv[i] + 8));
    else if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0)
      filter = argv[i] + 19;
    else if (std::strcmp(argv[i], "--real-log") == 0 || std::strcmp(argv[i], "--memory-log") == 0)
      variant = argv[i];
  }
  if (variant) return lumaret::runPasses(std::strcmp(variant, "--memory-log") == 0, hours);
  // scripts/bench passes its name filter on to every benchmark program.
  if (!std::regex_search("CaptureMemory", std::regex(filter))) return 0;

  std::printf("Capture passes every 5 s of a fast clock over %d hours, resident set size in MB\n", hours);
  std::printf("%-34s %12s %12s %10s\n", "log", "after 1 h", "after last", "growth");
  bool met = false;
  for (const char* which : {"--real-log", "--memory-log"}) {
    const lumaret::Figures f = lumaret::runChild("/proc/self/exe", which, hours);
    if (f.firstHour <= 0) {
      std::printf("%-34s failed\n", which);
      continue;
    }
    const double growth = 100.0 * double(f.last - f.firstHour) / double(f.firstHour);
    std::printf("%-34s %12.1f %12.1f %9.1f%%\n",
                std::strcmp(which, "--real-log") == 0 ? "journal + standard error (real run)"
                                                      : "every record kept in memory",
                f.firstHour / 1024.0, f.last / 1024.0, growth);
    if (std::strcmp(which, "--real-log") == 0) met = growth <= 10.0;
  }
  std::printf("target: the real run's RSS after %d h within 10 %% of its RSS after 1 h: %s\n", hours,
              met ? "met" : "NOT met");
  return 0;
}

// What an unchanged page costs the capture engine, and what archiving a new screenshot
// costs, on 2880 x 1800 windows of the simulated desktop (a 1440 x 900 point window at
// twice the pixel density). CPU time is the calling thread's, which runs everything.
//
//   build/bench/capture/archiver_bench
//
// Targets: a rejected near duplicate at most 10 ms of CPU; an archived screenshot
// (hash + PNG encode + write) at most 100 ms; passes over three unchanged windows under
// 1 % of one core over a minute of capture; the privacy rules under 1 % of a pass. The
// naive path (encode, then decode both images to hash them) is measured beside them for
// comparison.

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "capture/app_data.h"
#include "capture/archiver.h"
#include "capture/capture_cycle.h"
#include "capture/privacy_filter.h"
#include "platform/image_hash.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_desktop.h"
#include "synthetic_page.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using platform::CGRectMake;

constexpr uint32_t kWidth = 2880;
constexpr uint32_t kHeight = 1800;
constexpr pid_t kChromePid = 501;

platform::CGImage cgImage(const platform::PixelImage& image) {
  // The synthetic page is BGRA; captures are RGBA. The channel order changes neither
  // the hash nor the encoder's work.
  return platform::CGImage{image.width, image.height, image.pixels};
}

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Keeps the archiver's standard-output lines (word limits) out of the report while a
// benchmark runs; the reporter writes after the benchmark function has returned.
class QuietStandardOutput {
 public:
  QuietStandardOutput() : saved_(std::cout.rdbuf(nullptr)) {}
  ~QuietStandardOutput() { std::cout.rdbuf(saved_); }

 private:
  std::streambuf* saved_;
};

// A simulated desktop with `windows` Chrome windows, each showing a page of ~200 text
// elements, and an AppData folder in a fresh temporary folder.
class Desktop {
 public:
  explicit Desktop(int windows) {
    std::string pattern = (fs::temp_directory_path() / "lumaret-bench-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    desktop_.setApplicationSupportFolder(root_);
    desktop_.addApplication({"Google Chrome", kChromePid, "com.google.Chrome"});
    auto& ax = desktop_.accessibility();
    for (int i = 0; i < windows; ++i) {
      const auto frame = CGRectMake(40.0 * i, 25, kWidth / 2.0, kHeight / 2.0);
      const std::string title = "Page " + std::to_string(i);
      auto window = platform::sim::makeWindow(100 + i, kChromePid, title, frame);
      window.pixels = cgImage(bench::syntheticPage(kWidth, kHeight, 1 + i));
      desktop_.addWindow(window);
      auto web = ax.addWindow(kChromePid, frame)
                     .child()
                     .role("AXWebArea")
                     .set("AXTitle", title)
                     .url("https://example.com/" + std::to_string(i));
      for (int p = 0; p < 50; ++p) {
        auto para = web.child().role("AXGroup");
        for (int w = 0; w < 4; ++w) para.staticText("Some words of paragraph " + std::to_string(p));
      }
    }
    desktop_.install();
  }
  ~Desktop() {
    gWindows.clear();
    desktop_.uninstall();
    fs::remove_all(root_);
  }

  platform::sim::SimDesktop& sim() { return desktop_; }
  fs::path dayFolder() {
    fs::path folder = root_ / "20240501";
    fs::create_directories(folder);
    return folder;
  }

 private:
  platform::sim::SimDesktop desktop_;
  fs::path root_;
};

// The window as a pass's list describes it.
platform::BrowserWindow describe(uint32_t number) {
  platform::BrowserWindow window;
  if (auto listed = platform::browserWindows().list())
    for (const platform::BrowserWindow& w : *listed)
      if (w.id == number) window = w;
  return window;
}

// One archiver call on a window whose page has not changed since it was archived: the
// accessibility lookups, the capture and the hash, and the rejection.
void BM_RejectedNearDuplicate(benchmark::State& state) {
  QuietStandardOutput quiet;
  Desktop desktop(1);
  const fs::path day = desktop.dayFolder();
  auto record = std::make_shared<LumaretWindow>();
  const platform::BrowserWindow window = describe(100);
  record->window = window;
  if (!archiveChromeWindow(window, "20240501", day, record)) {  // the first screenshot is archived
    state.SkipWithError("the first screenshot could not be archived");
    return;
  }
  for (auto _ : state) {
    // A rejected near-duplicate is a success that writes nothing.
    if (!archiveChromeWindow(window, "20240501", day, record)) state.SkipWithError("archiving failed");
  }
  desktop.sim().log().clear();
}
BENCHMARK(BM_RejectedNearDuplicate)->Unit(benchmark::kMillisecond);

// The similarity decision alone on captured pixels: one pHash.
void BM_HashCapturedPixels(benchmark::State& state) {
  const auto page = bench::syntheticPage(kWidth, kHeight);
  for (auto _ : state) benchmark::DoNotOptimize(platform::perceptualHash(page.view()));
}
BENCHMARK(BM_HashCapturedPixels)->Unit(benchmark::kMillisecond);

// A screenshot that is archived: hash, PNG encode, write. The record is emptied before
// each call so that every call writes.
void BM_ArchivedScreenshot(benchmark::State& state) {
  QuietStandardOutput quiet;
  Desktop desktop(1);
  const fs::path file = desktop.dayFolder() / "screenshot.png";
  LumaretWindow record;
  record.window = describe(100);
  for (auto _ : state) {
    record.prevImage.clear();
    record.prevImageHash.reset();
    if (!captureScreenshot(record, file, "Page", "https://example.com/")) state.SkipWithError("not archived");
  }
  state.counters["png_bytes"] = double(record.prevImage.size());
  desktop.sim().log().clear();
}
BENCHMARK(BM_ArchivedScreenshot)->Unit(benchmark::kMillisecond);

// The naive decision: encode the new capture, then decode both encoded images to hash
// them, as a facility that only takes encoded data must.
void BM_NaiveRejection(benchmark::State& state) {
  const auto page = bench::syntheticPage(kWidth, kHeight);
  const auto previous = platform::encodePng(page.view());
  for (auto _ : state) {
    const auto next = platform::encodePng(page.view());
    const auto a = platform::perceptualHash(std::span<const uint8_t>(*previous));
    const auto b = platform::perceptualHash(std::span<const uint8_t>(*next));
    benchmark::DoNotOptimize(platform::hashDistance(*a, *b) < platform::kPHashSimilarityThreshold);
  }
}
BENCHMARK(BM_NaiveRejection)->Unit(benchmark::kMillisecond);

// Whole capture passes over three unchanged windows (after the pass that archived
// them), as the loop runs them: one pass, then 5 seconds of pause. The share of one
// core is the CPU of the passes of one minute over that minute.
void BM_PassOfThreeUnchangedWindows(benchmark::State& state) {
  QuietStandardOutput quiet;
  Desktop desktop(3);
  capturePass();  // archives the three pages
  desktop.sim().log().clear();
  double cpu = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    capturePass();
    cpu += threadCpuSeconds() - start;
    ++passes;
    state.PauseTiming();
    desktop.sim().log().clear();
    desktop.sim().advance(std::chrono::seconds(5));
    state.ResumeTiming();
  }
  const double cpuPerPass = cpu / double(passes);
  const double passesPerMinute = 60.0 / (5.0 + cpuPerPass);
  state.counters["cpu_share_pct"] = 100.0 * cpuPerPass * passesPerMinute / 60.0;
}
BENCHMARK(BM_PassOfThreeUnchangedWindows)->Unit(benchmark::kMillisecond);

// A settings file as a careful user might keep it: 200 excluded sites, 20 applications.
std::string busyPrivacySettings() {
  std::string sites, apps;
  for (int i = 0; i < 200; ++i)
    sites += std::string(i ? "," : "") + "\"site" + std::to_string(i) + ".example/private\"";
  for (int i = 0; i < 20; ++i)
    apps += std::string(i ? "," : "") + "\"Application " + std::to_string(i) + "\"";
  return R"({"version": 1, "excludedSites": [)" + sites + R"(], "excludedApps": [)" + apps + "]}";
}

// What the privacy rules add to one pass over the three windows: the settings file looked at
// (unchanged, so not read again), the disk's free space, each window's private and
// application check and each page's address against every excluded site. Its share of the
// pass is reported beside a pass measured in the same run.
void BM_PrivacyChecksOfOnePass(benchmark::State& state) {
  QuietStandardOutput quiet;
  Desktop desktop(3);
  const fs::path appData = *getAppDataFolder();
  std::ofstream(appData / PRIVACY_SETTINGS_FILE) << busyPrivacySettings();
  capturePass();  // archives the three pages, reads the settings
  double passSeconds = 0;
  for (int i = 0; i < 20; ++i) {
    desktop.sim().advance(std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    capturePass();
    passSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20;
    desktop.sim().log().clear();
  }
  auto content = platform::browserWindows().list();
  PrivacyFilter& filter = privacyFilter();
  double checkSeconds = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool skipped = !filter.beginPass(appData);
    for (const platform::BrowserWindow& window : *content) {
      skipped |= filter.skipWindow(window);
      skipped |= filter.isExcludedPage("https://example.com/" + std::to_string(window.id));
    }
    benchmark::DoNotOptimize(skipped);
    checkSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++rounds;
  }
  state.counters["pass_ms"] = passSeconds * 1e3;
  state.counters["share_of_pass_pct"] = 100.0 * (checkSeconds / double(rounds)) / passSeconds;
}
BENCHMARK(BM_PrivacyChecksOfOnePass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumaret

BENCHMARK_MAIN();

// The cost of one capture pass over two real browser windows (Chromium and Firefox side by
// side) on the Linux backend: enumeration, window capture, hash, accessibility reads and, for
// a changed page, the PNG and the page record. Pages: a small one and one of 1,000 paragraphs.
//
//   build/bench/linuxcap/linuxcap_pass_bench [--benchmark_filter=...]
//
// "unchanged": the pages look as at the last archived screenshot, so the pass stops at the
// similarity check. "changed": each window's last archived screenshot is forgotten before the
// pass (timer paused), so the pass archives both pages in full, as after a visible change.
// The parts are timed alone as well: enumeration, one capture, one page's text runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "capture/app_data.h"
#include "capture/capture_cycle.h"
#include "page_server.h"
#include "platform/linux/atspi_reader.h"
#include "platform/linux/linux_desktop.h"
#include "platform/screen_capture.h"
#include "startup.h"
#include "support/headless_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumaret::linuxdesk::AtspiReader;
using lumaret::linuxdesk::AtspiRef;
using lumaret::testing::HeadlessDesktop;
using lumaret::testing::PageServer;
namespace platform = lumaret::platform;

std::string page(const std::string& title, int paragraphs) {
  std::string html = "<!doctype html><html><head><meta charset='utf-8'><title>" + title +
                     "</title></head><body style='font:16px sans-serif'><h1>" + title + "</h1>";
  for (int i = 0; i < paragraphs; ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " holds a few ordinary words and <a href='#" +
            std::to_string(i) + "'>link " + std::to_string(i) + "</a> in its middle.</p>";
  }
  return html + "</body></html>";
}

// The desktop and the browsers showing the page of the benchmark that runs; a benchmark of
// another page size first replaces the browsers (outside the timed loop).
struct Session {
  HeadlessDesktop desktop;
  PageServer pages;
  std::string size;
  pid_t chromium = -1;
  pid_t firefox = -1;
};
Session* gSession = nullptr;

bool ready(const std::string& title, int paragraphs);

bool showPage(const std::string& size, int paragraphs) {
  Session& s = *gSession;
  if (s.size == size) return true;
  if (s.firefox > 0) s.desktop.end(s.firefox);
  if (s.chromium > 0) s.desktop.end(s.chromium);
  s.size = size;
  s.chromium = s.desktop.launchChromium(s.pages.url("/" + size + ".html"), 0, 0, 900, 800);
  s.firefox = s.desktop.launchFirefox(s.pages.url("/" + size + ".html"));
  lumaret::gWindows.clear();
  const std::string title = "Bench " + size;
  return HeadlessDesktop::waitUntil([&] { return ready(title, paragraphs); }, 180s);
}

// Both windows listed under their page titles, the accessibility frames matching, the pages'
// last paragraphs readable.
bool ready(const std::string& title, int paragraphs) {
  auto content = platform::screenCapture().getShareableContent(false, true);
  if (!content) return false;
  int found = 0;
  std::lock_guard lock(AtspiReader::mutex());
  AtspiReader::drainEvents();
  for (const platform::SCWindow& w : content->windows) {
    if (w.title != title || !w.owningApplication) continue;
    auto app = AtspiReader::applicationForPid(w.owningApplication->processID);
    if (!app) return false;
    AtspiReader::touch(app->app);
    for (AtspiRef& frame : AtspiReader::frames(app->app)) {
      auto r = AtspiReader::screenExtents(frame);
      if (!r || r->x != w.frame.origin.x || r->y != w.frame.origin.y) continue;
      auto doc = AtspiReader::activeDocument(frame);
      if (!doc) continue;
      auto runs = AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() + 10s);
      if (runs.size() > 2 && runs[runs.size() - 3] == "Paragraph " + std::to_string(paragraphs - 1) +
                                                          " holds a few ordinary words and ") {
        ++found;
        break;
      }
    }
  }
  return found == 2;
}

std::optional<platform::SCWindow> findWindow(const std::string& app, const std::string& title) {
  auto content = platform::screenCapture().getShareableContent(false, true);
  if (!content) return std::nullopt;
  for (const platform::SCWindow& w : content->windows) {
    if (w.owningApplication && w.owningApplication->applicationName == app && w.title == title) return w;
  }
  return std::nullopt;
}

void forgetLastScreenshots() {
  for (auto& [id, record] : lumaret::gWindows) {
    record->prevImage.clear();
    record->prevImageHash.reset();
  }
}

void removeDrops() {
  std::error_code ec;
  if (auto appData = lumaret::getAppDataFolder()) {
    for (const auto& day : fs::directory_iterator(*appData, ec)) fs::remove_all(day.path(), ec);
  }
}

void registerFor(const std::string& size, int paragraphs) {
  const std::string title = "Bench " + size;
  auto show = [size, paragraphs](benchmark::State& state) {
    if (showPage(size, paragraphs)) return true;
    state.SkipWithError("the browsers never showed the page");
    return false;
  };
  benchmark::RegisterBenchmark(("pass_unchanged/" + size).c_str(),
                               [show](benchmark::State& state) {
                                 if (!show(state)) return;
                                 lumaret::capturePass();  // archives once, so that what follows is unchanged
                                 for (auto _ : state) lumaret::capturePass();
                                 removeDrops();
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);

  benchmark::RegisterBenchmark(("pass_changed/" + size).c_str(),
                               [show](benchmark::State& state) {
                                 if (!show(state)) return;
                                 for (auto _ : state) {
                                   state.PauseTiming();
                                   forgetLastScreenshots();
                                   removeDrops();
                                   state.ResumeTiming();
                                   lumaret::capturePass();
                                 }
                                 removeDrops();
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);

  benchmark::RegisterBenchmark(
      ("enumerate_windows/" + size).c_str(),
      [show](benchmark::State& state) {
        if (!show(state)) return;
        for (auto _ : state)
          benchmark::DoNotOptimize(platform::screenCapture().getShareableContent(false, true));
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);

  for (const char* app : {"Chromium", "Firefox"}) {
    benchmark::RegisterBenchmark(
        ("capture_window/" + size + "/" + app).c_str(),
        [app, title, show](benchmark::State& state) {
          if (!show(state)) return;
          std::optional<platform::SCWindow> window = findWindow(app, title);
          if (!window) return state.SkipWithError("window not found");
          auto filter = platform::SCContentFilter::initWithDesktopIndependentWindow(*window);
          for (auto _ : state) {
            auto image = platform::screenCapture().captureImage(filter, {});
            if (!image || !*image) return state.SkipWithError("capture failed");
            benchmark::DoNotOptimize(image);
          }
          state.counters["pixels"] = window->frame.size.width * window->frame.size.height;
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);

    benchmark::RegisterBenchmark(
        ("page_text_runs/" + size + "/" + app).c_str(),
        [app, title, show](benchmark::State& state) {
          if (!show(state)) return;
          std::optional<platform::SCWindow> window = findWindow(app, title);
          if (!window) return state.SkipWithError("window not found");
          size_t runs = 0;
          for (auto _ : state) {
            std::lock_guard lock(AtspiReader::mutex());
            auto a = AtspiReader::applicationForPid(window->owningApplication->processID);
            for (AtspiRef& frame : AtspiReader::frames(a->app)) {
              auto r = AtspiReader::screenExtents(frame);
              if (!r || r->x != window->frame.origin.x || r->y != window->frame.origin.y) continue;
              if (auto doc = AtspiReader::activeDocument(frame)) {
                runs = AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() + 30s).size();
              }
            }
          }
          state.counters["runs"] = double(runs);
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> missing = HeadlessDesktop::missingPrograms();
  if (!missing.empty()) {
    std::fprintf(stderr, "desktop programs missing (%s): run scripts/setup\n", missing[0].c_str());
    return 1;
  }
  std::string error;
  if (!HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Session session;
  gSession = &session;
  if (!session.desktop.start(1600, 1000, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::pair<std::string, int> sizes[] = {{"small", 10}, {"1000_paragraphs", 1000}};
  for (const auto& [size, paragraphs] : sizes) {
    session.pages.set("/" + size + ".html", page("Bench " + size, paragraphs));
  }
  if (!session.pages.start()) return 1;
  auto run = lumaret::RunPlatform::assemble({});
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().localizedDescription.c_str());
    return 1;
  }
  {
    platform::InstalledPlatform installed((*run)->platform());
    if (!dynamic_cast<lumaret::linuxdesk::LinuxDesktop*>(&platform::screenCapture())) {
      std::fprintf(stderr, "the Linux desktop is not the one serving\n");
      return 1;
    }
    for (const auto& [size, paragraphs] : sizes) registerFor(size, paragraphs);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  gSession = nullptr;
  return 0;
}

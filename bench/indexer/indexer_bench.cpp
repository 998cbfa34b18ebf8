// OCR per screenshot (in process, one OpenMP thread) against the tesseract command line with
// the same thread setting on the same file, WebP encoding in both modes, and a backlog of
// page records drained with one screenshot reader and with two, side by side.
//   build/bench/indexer/indexer_bench [--benchmark_filter=...]
//   LUMARET_BACKLOG=200 build/bench/indexer/indexer_bench --benchmark_filter=Backlog
//   build/bench/indexer/indexer_bench --make-appdata DIR COUNT   (drop files for the memory run)
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/text.h"
#include "db/database.h"
#include "index/image.h"
#include "index/indexer.h"
#include "index/ocr.h"
#include "screenshots.h"

using namespace lumaret::server;

namespace fs = std::filesystem;

namespace {

struct Screenshot {
  fs::path path;
  std::vector<std::string> words;
};

const Screenshot& screenshot(int scale) {
  static std::map<int, Screenshot> cache;
  static const fs::path folder = [] {
    std::string tmpl = (fs::temp_directory_path() / "lumaret-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(tmpl);
  }();
  auto it = cache.find(scale);
  if (it == cache.end()) {
    Screenshot s{folder / ("page@" + std::to_string(scale) + "x.png"), {}};
    s.words = bench_screenshots::render_page(s.path, scale);
    it = cache.emplace(scale, std::move(s)).first;
  }
  return it->second;
}

double recall(const std::vector<std::string>& drawn, const std::string& recognised) {
  std::set<std::string> seen;
  std::istringstream in(normalize_text(recognised));
  for (std::string w; in >> w;) seen.insert(w);
  std::size_t found = 0;
  for (const auto& w : drawn) found += seen.count(w);
  return drawn.empty() ? 0 : static_cast<double>(found) / drawn.size();
}

void BM_CreateEngine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(create_ocr_engine(LUMARET_BENCH_TESSDATA));
}
BENCHMARK(BM_CreateEngine)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the indexer does per screenshot: decode the PNG, recognise with the pass's engine.
void BM_OcrInProcess(benchmark::State& state) {
  const Screenshot& s = screenshot(static_cast<int>(state.range(0)));
  auto engine = create_ocr_engine(LUMARET_BENCH_TESSDATA);
  std::string text;
  for (auto _ : state) text = recognize_text(*engine, decode_png(s.path));
  state.counters["recall"] = recall(s.words, text);
}
BENCHMARK(BM_OcrInProcess)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The command line on the same file, one OpenMP thread; child CPU time and peak memory as counters.
void BM_OcrCommandLine(benchmark::State& state) {
  const Screenshot& s = screenshot(static_cast<int>(state.range(0)));
  std::string text;
  double child_cpu = 0;
  long max_rss_kb = 0;
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) state.SkipWithError("pipe");
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      setenv("OMP_THREAD_LIMIT", "1", 1);
      execl("/usr/bin/tesseract", "tesseract", s.path.c_str(), "stdout", "-l", "eng", "--tessdata-dir",
            LUMARET_BENCH_TESSDATA, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    text.clear();
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    child_cpu += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    max_rss_kb = std::max(max_rss_kb, usage.ru_maxrss);
  }
  state.counters["child_cpu_ms"] = child_cpu * 1000 / state.iterations();
  state.counters["child_peak_MB"] = max_rss_kb / 1024.0;
  state.counters["recall"] = recall(s.words, text);
}
BENCHMARK(BM_OcrCommandLine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_DecodePng(benchmark::State& state) {
  const Screenshot& s = screenshot(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_png(s.path));
}
BENCHMARK(BM_DecodePng)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Lossless at the quality (effort) 80 the indexer uses below the threshold; lossy at the
// quality of a 2 MB screenshot.
void BM_EncodeWebp(benchmark::State& state) {
  const Screenshot& s = screenshot(static_cast<int>(state.range(0)));
  const bool lossless = state.range(1) == 1;
  const Image image = decode_png(s.path);
  std::size_t size = 0;
  for (auto _ : state)
    size = encode_webp(image, lossless, static_cast<float>(webp_quality(lossless ? 0 : 2000000))).size();
  state.counters["webp_KB"] = size / 1024.0;
  state.counters["png_KB"] = fs::file_size(s.path) / 1024.0;
}
BENCHMARK(BM_EncodeWebp)
    ->ArgsProduct({{1, 2}, {1, 0}})
    ->ArgNames({"scale", "lossless"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// COUNT page records with screenshots, alternately 1x and 2x, in DIR/20240501.
int make_appdata(const fs::path& appdata, int count) {
  const fs::path day = appdata / "20240501";
  fs::create_directories(day);
  for (int i = 0; i < count; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "2024-05-01T10:%02d:%02dZ", i / 60, i % 60);
    fs::copy_file(screenshot(1 + i % 2).path, day / (std::string(stem) + ".png"),
                  fs::copy_options::overwrite_existing);
    std::ofstream(day / (std::string(stem) + ".txt"))
        << "https://bench.example/" << i << "\n20240501/" << stem << "\n"
        << stem << "\nBenchmark page " << i << "\nsome page text";
  }
  return 0;
}

int backlog_size() {
  const char* text = std::getenv("LUMARET_BACKLOG");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 200;
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double process_cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Nanoseconds a thread has run on a core and waited for one (runnable, but others had the
// cores), from the scheduler's own account.
std::pair<double, double> thread_sched_seconds() {
  double run = 0, wait = 0;
  std::ifstream("/proc/thread-self/schedstat") >> run >> wait;
  return {run / 1e9, wait / 1e9};
}

// Where the threads that read screenshots spent a drain: running, waiting for a core that other
// work held, or neither (blocked: no screenshot to read, or a lock). Each reader reports its
// cumulative figures after every reading; the lifetime is the drain's.
struct ReaderTimes {
  std::mutex mutex;
  std::map<pid_t, std::pair<double, double>> by_thread;
  void encoded() {
    const auto times = thread_sched_seconds();
    std::lock_guard<std::mutex> lock(mutex);
    by_thread[gettid()] = times;
  }
};

// Seconds each reader count took for the whole backlog, for the closing line.
std::map<int, double>& drain_seconds() {
  static std::map<int, double> seconds;
  return seconds;
}

// A backlog (LUMARET_BACKLOG records, 200 by default, alternately 1x and 2x screenshots)
// drained by one indexing pass with 1 and with 2 screenshot readers. The program's sleeps
// stay as they are; a backlog leaves them out. The machine's load average is reported with
// each figure, since others may be using the cores.
void BM_DrainBacklog(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int count = backlog_size();
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (fs::temp_directory_path() / "lumaret-backlog-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) state.SkipWithError("mkdtemp failed");
    const fs::path appdata = fs::path(tmpl) / "AppData";
    make_appdata(appdata, count);
    Settings settings;
    settings.appdata = appdata.string();
    settings.database_path = (appdata / "lumaret.sqlite").string();
    settings.tessdata_prefix = LUMARET_BENCH_TESSDATA;
    settings.index_workers = workers;
    // The backlog holds copies of two screenshots; each is read as a page of its own.
    settings.ocr_band_cache_bytes = 0;
    auto quiet = std::make_shared<spdlog::logger>("backlog", std::make_shared<spdlog::sinks::null_sink_mt>());
    int stored = 0;
    {
      DatabaseManager db(settings.database_path, quiet);
      Indexer indexer(settings, db, quiet);
      ReaderTimes readers;
      indexer.set_step_hook([&](std::string_view step) {
        if (step == "encoded") readers.encoded();
      });
      state.counters["load_before"] = load_average();
      const double cpu_before = process_cpu_seconds();
      const auto indexer_before = thread_sched_seconds();
      const auto start = std::chrono::steady_clock::now();
      state.ResumeTiming();
      stored = indexer.run_pass();
      state.PauseTiming();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto indexer_after = thread_sched_seconds();
      drain_seconds()[workers] = seconds;
      state.counters["load_after"] = load_average();
      state.counters["records_per_s"] = stored / seconds;
      state.counters["cpu_s_per_record"] = (process_cpu_seconds() - cpu_before) / std::max(stored, 1);
      // Shares of the readers' time (the indexer's own thread, with one worker); with two, the
      // indexer's thread runs the steps that change files and the database, one record after
      // the other, and its run time per record is what those serial steps cost.
      double run = 0, wait = 0, threads = 0;
      for (const auto& [tid, times] : readers.by_thread)
        if (tid != gettid()) run += times.first, wait += times.second, ++threads;
      if (threads == 0) {
        run = indexer_after.first - indexer_before.first, wait = indexer_after.second - indexer_before.second;
        threads = 1;
      } else {
        state.counters["serial_s_per_record"] =
            (indexer_after.first - indexer_before.first) / std::max(stored, 1);
      }
      state.counters["readers_running"] = run / (threads * seconds);
      state.counters["readers_waiting_for_a_core"] = wait / (threads * seconds);
      state.counters["readers_blocked"] = 1 - (run + wait) / (threads * seconds);
    }
    if (stored != count) state.SkipWithError("not every record was stored");
    fs::remove_all(tmpl);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DrainBacklog)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make-appdata") return make_appdata(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& seconds = drain_seconds();
  if (seconds.count(1) && seconds.count(2))
    std::printf("backlog of %d records: %.1f s with 1 worker, %.1f s with 2, %.2fx as fast (target 1.8x)\n",
                backlog_size(), seconds.at(1), seconds.at(2), seconds.at(1) / seconds.at(2));
  return 0;
}

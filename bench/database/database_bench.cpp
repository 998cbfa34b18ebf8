// The archive database and the text normaliser under realistic sizes: searches over an
// archive of 10000 snapshots, single committed inserts, and page texts of 10000 words.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "base/text.h"
#include "db/database.h"

using namespace lumaret::server;

namespace {

constexpr int ARCHIVE_SIZE = 10000;
constexpr int WORDS_PER_TEXT = 300;

std::shared_ptr<spdlog::logger> quiet() {
  static auto log =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  return log;
}

// A vocabulary with a Zipf-like spread, so that some words are common and most are rare.
std::string words(std::mt19937& rng, int count) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string text;
  for (int i = 0; i < count; ++i) {
    const int rank = static_cast<int>(std::pow(5000.0, u(rng)));
    text += fmt::format("w{} ", rank);
  }
  return text;
}

struct Archive {
  std::filesystem::path dir;
  std::string path;
  Archive() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaret-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    path = (dir / "lumaret.sqlite").string();
    DatabaseManager db(path, quiet());
    std::mt19937 rng(42);
    if (!db.begin()) throw std::runtime_error("cannot begin the archive's transaction");
    for (int i = 0; i < ARCHIVE_SIZE; ++i) {
      const std::string ts =
          fmt::format("2024-{:02}-{:02} {:02}:{:02}:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
      if (!db.insert_snapshot(Snapshot{ts, "https://example.com/" + std::to_string(i), "example.com",
                                       "20240501/example.com.x", "Title", words(rng, WORDS_PER_TEXT),
                                       words(rng, WORDS_PER_TEXT)}))
        throw std::runtime_error("cannot fill the archive");
    }
    if (!db.commit()) throw std::runtime_error("cannot commit the archive");
  }
  ~Archive() { std::filesystem::remove_all(dir); }
};

Archive& archive() {
  static Archive a;
  return a;
}

void BM_OpenDatabase(benchmark::State& state) {
  // What every search request pays before its first statement.
  const std::string& path = archive().path;
  for (auto _ : state) {
    DatabaseManager db(path, quiet());
    benchmark::DoNotOptimize(db.connected());
  }
}
BENCHMARK(BM_OpenDatabase)->Unit(benchmark::kMicrosecond);

void BM_QuerySnapshots(benchmark::State& state) {
  DatabaseManager db(archive().path, quiet());
  const auto sort = static_cast<SortOption>(state.range(0));
  const std::string phrase = state.range(1) ? "w1 w2" : "w3000";
  std::size_t found = 0;
  for (auto _ : state) {
    auto rows = db.query_snapshots(phrase, "2024-01-01 00:00:00", "2024-12-31 23:59:59", ResultType::BOTH,
                                   sort, 150, 1);
    found = rows ? rows->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(found);
  state.SetLabel(fmt::format("{} \"{}\"", to_value(sort), phrase));
}
BENCHMARK(BM_QuerySnapshots)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_CountStatistics(benchmark::State& state) {
  // The counts that every page view shows.
  DatabaseManager db(archive().path, quiet());
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.count_snapshots());
    benchmark::DoNotOptimize(db.get_latest_timestamp());
    benchmark::DoNotOptimize(db.get_oldest_timestamp());
    benchmark::DoNotOptimize(db.count_recent_snapshots());
  }
}
BENCHMARK(BM_CountStatistics)->Unit(benchmark::kMicrosecond);

void BM_InsertSnapshot(benchmark::State& state) {
  // One committed insert with its FTS5 update, as the indexer does per page.
  DatabaseManager db(archive().path, quiet());
  std::mt19937 rng(7);
  const Snapshot s{
      "2024-06-01 10:00:00",      "https://example.com/",    "example.com", "20240601/example.com.x", "Title",
      words(rng, WORDS_PER_TEXT), words(rng, WORDS_PER_TEXT)};
  for (auto _ : state) benchmark::DoNotOptimize(db.insert_snapshot(s));
}
BENCHMARK(BM_InsertSnapshot)->Unit(benchmark::kMicrosecond);

void BM_NormalizeText(benchmark::State& state) {
  std::string text;
  const char* ascii = "The Quick, brown fox -- jumps over the lazy dog! (2024-05-01)\n";
  const char* accented = "Überprüfung der Straße: Éléphant, Σοφία — «Zitat»\n";
  const char* line = state.range(0) ? accented : ascii;
  while (text.size() < 70000) text += line;  // about 10000 words
  for (auto _ : state) benchmark::DoNotOptimize(normalize_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) ? "non-ASCII" : "ASCII");
}
BENCHMARK(BM_NormalizeText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

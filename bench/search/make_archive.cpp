// Writes a synthetic archive of realistic shape into an AppData folder: the server's own
// schema (through DatabaseManager), N snapshots over the year before now, OCR texts of a
// few hundred words, page texts of hundreds to thousands of words for one snapshot in four,
// a few hundred domains, and words drawn with a Zipf-like frequency. Also writes
// "bench-words.txt" beside the database: the query words the benchmark uses, chosen by
// their real document frequency in what was written.
//
// The rows are written first and the full-text index is built from them in one pass at the
// end, so a run stopped early leaves rows without an index: build such an archive again.
//
//   make_archive --appdata DIR --snapshots N [--seed S]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "db/fts_levels.h"
#include "privacy/privacy_delete.h"

using namespace lumaret::server;

namespace {

constexpr int VOCABULARY = 60000;
constexpr int DOMAINS = 300;

std::vector<std::string> make_vocabulary(std::mt19937_64& rng) {
  static const char* onsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "j",  "k", "l",  "m",
                                 "n",  "p",  "r",  "s",  "t",  "v",  "w",  "z", "br", "cr",
                                 "dr", "st", "tr", "pl", "gr", "sh", "ch", "th"};
  static const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io"};
  static const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "st"};
  std::unordered_set<std::string> seen;
  std::vector<std::string> words;
  // Frequent words are short, as in real text.
  while (static_cast<int>(words.size()) < VOCABULARY) {
    int rank = static_cast<int>(words.size());
    int syllables = rank < 100    ? 1 + static_cast<int>(rng() % 2)
                    : rank < 5000 ? 2 + static_cast<int>(rng() % 2)
                                  : 2 + static_cast<int>(rng() % 3);
    std::string w;
    for (int s = 0; s < syllables; ++s) {
      w += onsets[rng() % std::size(onsets)];
      w += vowels[rng() % std::size(vowels)];
      if (s + 1 == syllables || rng() % 4 == 0) w += codas[rng() % std::size(codas)];
    }
    if (w == "and" || w == "or" || w == "not" || w == "near") continue;
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// Draws ranks with P(r) proportional to 1 / (r + 1).
class Zipf {
 public:
  explicit Zipf(int n) : cdf_(n) {
    double sum = 0;
    for (int r = 0; r < n; ++r) cdf_[r] = (sum += 1.0 / (r + 1));
    for (double& c : cdf_) c /= sum;
  }
  int operator()(std::mt19937_64& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

std::string local_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::cerr << what << ": " << sqlite3_errmsg(db) << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string appdata;
  long long n = 100000;
  unsigned long long seed = 42;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--appdata")
      appdata = argv[i + 1];
    else if (arg == "--snapshots")
      n = std::stoll(argv[i + 1]);
    else if (arg == "--seed")
      seed = std::stoull(argv[i + 1]);
  }
  if (appdata.empty() || n <= 0) {
    std::cerr << "usage: make_archive --appdata DIR --snapshots N [--seed S]\n";
    return 2;
  }
  std::filesystem::create_directories(appdata);
  std::string path = appdata + "/lumaret.sqlite";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  // A new archive as the server makes it (incremental auto-vacuum), with the server's own
  // table, indexes, full-text table and triggers.
  prepare_database_file(path);
  { DatabaseManager schema(path); }

  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -1000000",
                     nullptr, nullptr, nullptr),
        db, "pragma");
  // The rows go in without the full-text trigger and the index is built from them in one
  // pass at the end ('rebuild'), with a large in-memory term table: few, large segments
  // instead of a merge after every flush. The triggers come back through DatabaseManager.
  check(sqlite3_exec(db,
                     "DROP TRIGGER snapshots_ai; DROP TRIGGER snapshots_ad; DROP TRIGGER snapshots_au; "
                     "INSERT INTO snapshots_fts(snapshots_fts, rank) VALUES('hashsize', 536870912)",
                     nullptr, nullptr, nullptr),
        db, "drop triggers");
  sqlite3_stmt* insert = nullptr;
  check(
      sqlite3_prepare_v2(db,
                         "INSERT INTO snapshots (timestamp, url, domain, filename, title, ocr_text, ax_text, "
                         "utc_second) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &insert, nullptr),
      db, "prepare");

  std::mt19937_64 rng(seed);
  auto words = make_vocabulary(rng);
  Zipf word_rank(VOCABULARY), domain_rank(DOMAINS);
  std::vector<std::string> domains;
  for (int d = 0; d < DOMAINS; ++d) domains.push_back("www." + words[200 + d * 7] + words[3000 + d] + ".com");

  // Document frequency of every word, for choosing the benchmark's query words.
  std::vector<long long> df(VOCABULARY, 0), last_doc(VOCABULARY, -1);
  auto text_of = [&](int count, long long doc) {
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 7);
    for (int i = 0; i < count; ++i) {
      int r = word_rank(rng);
      if (last_doc[r] != doc) {
        last_doc[r] = doc;
        ++df[r];
      }
      if (i) text += ' ';
      text += words[r];
    }
    return text;
  };

  const std::time_t now = std::time(nullptr);
  const std::time_t begin = now - 365LL * 24 * 3600;
  const double step = 365.0 * 24 * 3600 / static_cast<double>(n);
  std::string url, domain;
  auto started = std::chrono::steady_clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (long long i = 0; i < n; ++i) {
    std::time_t t = begin + static_cast<std::time_t>(static_cast<double>(i) * step);
    // A page often stays on screen across several captures: the same address again.
    if (url.empty() || rng() % 5 != 0) {
      domain = domains[domain_rank(rng)];
      url = "https://" + domain + "/" + words[word_rank(rng) % 5000] + "/" + std::to_string(rng() % 100000);
    }
    std::string title;
    int title_words = 3 + static_cast<int>(rng() % 6);
    for (int w = 0; w < title_words; ++w) title += (w ? " " : "") + words[word_rank(rng)];
    std::string ocr = text_of(100 + static_cast<int>(rng() % 401), i);
    std::string ax = rng() % 4 == 0 ? text_of(200 + static_cast<int>(rng() % 1801), i) : std::string();
    std::string timestamp = local_time(t, "%Y-%m-%d %H:%M:%S");
    std::string filename = local_time(t, "%Y%m%d") + "/" + domain + "." + local_time(t, "%Y-%m-%dT%H:%M:%SZ");

    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, timestamp.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, domain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, filename.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, ocr.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, ax.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 8, static_cast<sqlite3_int64>(t));
    check(sqlite3_step(insert), db, "insert");
    if ((i + 1) % 100000 == 0)
      std::fprintf(stderr, "\r%lld / %lld snapshots, %.0f s", i + 1, n, seconds_since(started));
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_finalize(insert);
  std::fprintf(stderr, "\n%lld rows in %.0f s; full-text index...", n, seconds_since(started));
  // The term table goes back to its default afterwards, so that the server's indexer works on
  // this archive as on any other.
  check(sqlite3_exec(db,
                     "INSERT INTO snapshots_fts(snapshots_fts) VALUES('rebuild'); "
                     "INSERT INTO snapshots_fts(snapshots_fts, rank) VALUES('hashsize', 1048576)",
                     nullptr, nullptr, nullptr),
        db, "rebuild");
  // An archive indexed a few rows at a time over months has its large segments on the upper
  // levels and its new ones below, merged among themselves; one pass leaves them at the bottom.
  if (!lift_fts_segments(db, "snapshots_fts")) {
    std::cerr << "the full-text index's structure was not understood\n";
    return 1;
  }
  std::fprintf(stderr, " %.0f s\n", seconds_since(started));
  sqlite3_close(db);
  {
    DatabaseManager server(path);  // the triggers again; the server reads in WAL mode
    (void)server.analyze();        // without statistics the planner only guesses
  }

  // Query words by document frequency: a very common word (about 13 % of the snapshots),
  // two words of a few per cent, a rare word, and one that never occurs.
  auto closest = [&](double fraction, int skip) {
    long long want = static_cast<long long>(fraction * static_cast<double>(n));
    int best = -1;
    for (int r = 0; r < VOCABULARY; ++r) {
      if (r == skip) continue;
      if (best < 0 || std::llabs(df[r] - want) < std::llabs(df[best] - want)) best = r;
    }
    return best;
  };
  int common = closest(0.13, -1);
  int first = closest(0.05, -1), second = closest(0.03, first);
  int rare = closest(12.0 / static_cast<double>(n), -1);
  std::ofstream out(appdata + "/bench-words.txt");
  out << "common " << words[common] << "\n"
      << "two " << words[first] << " " << words[second] << "\n"
      << "rare " << words[rare] << "\n"
      << "none qqzzyxv\n";
  std::cerr << "words: common " << words[common] << " (" << df[common] << " snapshots), two " << words[first]
            << " (" << df[first] << ") " << words[second] << " (" << df[second] << "), rare " << words[rare]
            << " (" << df[rare] << ")\n";
  return 0;
}

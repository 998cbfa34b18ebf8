#pragma once
// The indexer thread: turns page records and screenshots in the AppData folder into
// snapshots and WebP archives.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/settings.h"

namespace spdlog {
class logger;
}

namespace lumaret::server {

class DatabaseManager;

// The thread body. Runs passes until `stop` (if given) becomes true; the program never stops it.
// Nothing escapes it: what ends it is logged.
void indexer(const Settings& settings, const std::atomic<bool>* stop = nullptr);

// The archive rule by file size that earlier archives followed, kept so that the benchmarks
// measure today's choice (encode_archive_webp) against it: a screenshot of more than
// BIG_FILE_THRESHOLD bytes lossy, others lossless.
bool is_big_file(std::uintmax_t screenshot_size);
// The WebP quality for a screenshot of that many bytes: 80 up to the threshold, then
// 100 - 5 * size / 1000000, but at least 20.
double webp_quality(std::uintmax_t screenshot_size);

// The indexer's state between passes. Each page record becomes exactly one row and at most
// one archive even when the process is killed at any moment: the row is stored before the
// record's files are removed, archives are written under a temporary name and renamed, and
// the journal (IndexerJournal) names the record in progress, the archive it chose and the
// row id it is about to get, so that a restart finishes the record instead of repeating it.
// When more than one record waits, worker threads (`index_workers`, one per core by
// default) decode, recognise and encode the screenshots ahead, in memory; the journal,
// the archive files, the rows and the removals stay on the calling thread, in listing order.
// REQUIRES: one Indexer per AppData folder at a time; used by one thread.
class Indexer {
 public:
  // `db` must outlive the indexer. `log` defaults to spdlog's default logger.
  Indexer(const Settings& settings, DatabaseManager& db, std::shared_ptr<spdlog::logger> log = nullptr);
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // One indexing pass, without the sleep that follows it. Returns the number of page
  // records stored in this pass. Never throws.
  int run_pass();

  // Test hook: called at each step after which a kill leaves a distinct state on disk
  // ("journal", "archive-temp", "archive", "row-id", "insert", "record-removed",
  // "screenshot-removed"), and at the steps of reading a screenshot, which leave none
  // ("decoded", "recognised", "encoded"). While a backlog is read ahead the latter come
  // from the worker threads, several at once: the hook must allow that.
  void set_step_hook(std::function<void(std::string_view step)> hook);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumaret::server

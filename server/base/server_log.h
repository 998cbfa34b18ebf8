#pragma once
// The process log: "server.log" in the AppData folder, records
// "YYYY-MM-DD HH:MM:SS,mmm - message" in local time, info and above, from any thread.
// It is rotated by size: when a record would take server.log past SERVER_LOG_MAX_BYTES, the
// file becomes server.1.log (server.1.log becomes server.2.log) and a new server.log
// begins; SERVER_LOG_OLD_FILES such older files are kept beside it (three files of 10 MB in
// all), the oldest dropped. Records are never split between files.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumaret::server {

inline constexpr std::size_t SERVER_LOG_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t SERVER_LOG_OLD_FILES = 2;

// Opens (appends to) <appdata>/server.log and makes it spdlog's default logger.
// Throws spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::logger> open_server_log(const std::string& appdata,
                                                std::size_t max_bytes = SERVER_LOG_MAX_BYTES,
                                                std::size_t old_files = SERVER_LOG_OLD_FILES);

// What deleted captures leave in the log: a search's results list their addresses, titles
// and screenshots, the requests for a screenshot its file, the indexer's errors their files.
struct LogTraces {
  // Archive and page record names, without day folder or suffix ("example.org.20240501T...").
  std::unordered_set<std::string> names;
  // Addresses as the log writes them (a long one cut short, see log_excerpt).
  std::unordered_set<std::string> urls;
  // Lower-case hosts of a deleted site, found anywhere in a record.
  std::vector<std::string> hosts;
  bool empty() const { return names.empty() && urls.empty() && hosts.empty(); }
  void add_url(const std::string& url);
  // A row's filename ("day/name") or a file's name in a day folder.
  void add_file(const std::string& filename);
  // Told of each address ('u') and file ('f') as it is added, before anything of it is deleted:
  // a deletion keeps them on disk, so that one a crash cut short still knows what it removed.
  std::function<void(char kind, const std::string& value)> on_add;
};

// Removes from server.log and its rotated files every record that mentions one of `traces`
// (a search's results record with all its results: the record is removed whole), and with a
// search's results the query record that led to them. The open log (when it is this
// folder's) waits meanwhile and goes on appending to the rewritten file. Returns the number
// of records removed.
std::size_t scrub_server_log(const std::string& appdata, const LogTraces& traces);

// A search's records of what it asked and found (its query, its results) are written when the
// search ends. While a deletion runs they are held instead, and the deletion writes them once it
// has scrubbed the log, less those of searches that found what it deleted: a search that read
// rows just before they were deleted cannot log them after the scrub. A search holds a scope
// from before it reads the archive until it has nothing more to log.
class SearchLogScope {
 public:
  // Waits while a deletion starts or ends.
  SearchLogScope();
  ~SearchLogScope();
  SearchLogScope(const SearchLogScope&) = delete;
  SearchLogScope& operator=(const SearchLogScope&) = delete;

  // An info record of the search under way on this thread, written when its scope ends; at
  // once without a scope.
  static void record(std::string message);

  struct Held {
    std::chrono::system_clock::time_point time;
    std::string message;
  };

 private:
  std::vector<Held> records_;
  SearchLogScope* outer_;
};

// Held by a deletion from before it deletes anything until its traces are scrubbed from the
// log: searches' records wait meanwhile.
class SearchLogHold {
 public:
  // Waits for the searches under way to write their records.
  SearchLogHold();
  // Releases with nothing to remove when release() was not called.
  ~SearchLogHold();
  SearchLogHold(const SearchLogHold&) = delete;
  SearchLogHold& operator=(const SearchLogHold&) = delete;

  // With no search between reading the archive and logging: scrubs the log of `traces`
  // (scrub_server_log), then writes the held records of the searches that found none of
  // them. Returns the records removed and dropped.
  std::size_t release(const std::string& appdata, const LogTraces& traces);

 private:
  bool released_ = false;
};

}  // namespace lumaret::server

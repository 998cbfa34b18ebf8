#include "base/server_log.h"

#include <fcntl.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/text.h"

namespace lumaret::server {

namespace fs = std::filesystem;

namespace {

fs::path log_file(const fs::path& folder, std::size_t index) {
  return folder / (index == 0 ? std::string("server.log") : "server." + std::to_string(index) + ".log");
}

std::FILE* open_for_append(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) throw spdlog::spdlog_ex("Failed opening file " + path.string() + " for writing", errno);
  return file;
}

// server.log rotated by size, as described in the header; unlike the library's rotating sink
// it lets a scrub rewrite its files while records wait.
class ServerLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ServerLogSink(fs::path folder, std::size_t max_bytes, std::size_t old_files)
      : folder_(std::move(folder)), max_bytes_(max_bytes), old_files_(old_files) {
    file_ = open_for_append(log_file(folder_, 0));
    size_ = current_size();
  }
  ~ServerLogSink() override {
    if (file_) std::fclose(file_);
  }
  ServerLogSink(const ServerLogSink&) = delete;
  ServerLogSink& operator=(const ServerLogSink&) = delete;

  const fs::path& folder() const { return folder_; }

  // Runs `rewrite` with no record being written, the current file closed meanwhile.
  template <typename Rewrite>
  void held(Rewrite rewrite) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fclose(file_);
    file_ = nullptr;
    rewrite();
    // Reopened by the next record should this fail.
    file_ = std::fopen(log_file(folder_, 0).c_str(), "ab");
    size_ = current_size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!file_) file_ = open_for_append(log_file(folder_, 0));
    if (size_ + formatted.size() > max_bytes_ && size_ > 0) {
      rotate();
      size_ = 0;
    }
    if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size())
      throw spdlog::spdlog_ex("Failed writing to file " + log_file(folder_, 0).string(), errno);
    size_ += formatted.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  std::size_t current_size() const {
    std::error_code ec;
    const auto size = fs::file_size(log_file(folder_, 0), ec);
    return ec ? 0 : static_cast<std::size_t>(size);
  }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    for (std::size_t i = old_files_; i > 0; --i) {
      std::error_code ec;
      if (fs::exists(log_file(folder_, i - 1), ec))
        fs::rename(log_file(folder_, i - 1), log_file(folder_, i), ec);
    }
    // A rename that failed must not let the file grow past its limit: it starts again empty.
    file_ = std::fopen(log_file(folder_, 0).c_str(), "wb");
    if (!file_) throw spdlog::spdlog_ex("Failed opening file " + log_file(folder_, 0).string(), errno);
  }

  fs::path folder_;
  std::size_t max_bytes_, old_files_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// The open logs by folder, so that a scrub of a folder waits for its writer.
std::mutex& open_logs_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<fs::path, std::weak_ptr<ServerLogSink>>& open_logs() {
  static std::map<fs::path, std::weak_ptr<ServerLogSink>> logs;
  return logs;
}

fs::path folder_key(const std::string& appdata) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(appdata, ec), ec);
  return ec ? fs::path(appdata) : key;
}

// One record: its header line and the lines a message with line breaks continues on.
struct Record {
  std::string text;
  std::size_t file = 0;
  bool removed = false;
};

bool starts_record(std::string_view line) {
  // "YYYY-MM-DD HH:MM:SS,mmm - "
  static constexpr std::string_view form = "dddd-dd-dd dd:dd:dd,ddd - ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

std::string_view message_of(std::string_view record) {
  return starts_record(record) ? record.substr(26) : record;
}

bool is_host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Whether `host` stands in `lower_text` as a host of its own or a subdomain's (never as a part
// of a longer name: "badexample.org" holds no "example.org").
bool holds_host(std::string_view lower_text, std::string_view host) {
  for (std::size_t at = lower_text.find(host); at != std::string_view::npos;
       at = lower_text.find(host, at + 1)) {
    const bool start = at == 0 || !is_host_char(lower_text[at - 1]);
    const std::size_t end = at + host.size();
    // A file's name follows the host with a dot and its time; a dot and a letter make a
    // longer host ("example.org.test").
    const bool longer =
        end < lower_text.size() &&
        (is_host_char(lower_text[end]) || (lower_text[end] == '.' && end + 1 < lower_text.size() &&
                                           std::isalpha(static_cast<unsigned char>(lower_text[end + 1]))));
    if (start && !longer) return true;
  }
  return false;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The name a file of the archive is known by: "name" of "day/name_dedup2.webp" and the like.
std::string bare_name(std::string_view token) {
  for (std::string_view suffix : {".part", ".webp", ".txt", ".png"})
    if (token.ends_with(suffix)) token.remove_suffix(suffix.size());
  if (const auto dedup = token.rfind("_dedup"); dedup != std::string_view::npos) {
    const std::string_view number = token.substr(dedup + 6);
    if (std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }))
      token = token.substr(0, dedup);
  }
  if (token.starts_with('.')) token.remove_prefix(1);
  return std::string(token);
}

template <typename Visit>
void each_token(std::string_view text, std::string_view separators, Visit visit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && separators.find(text[i]) == std::string_view::npos &&
        !std::isspace(static_cast<unsigned char>(text[i])))
      continue;
    if (i > start) visit(text.substr(start, i - start));
    start = i + 1;
  }
}

bool mentions(const std::string& record, const LogTraces& traces) {
  bool found = false;
  if (!traces.names.empty())
    each_token(record, "'\"/,{}[]()=&?#",
               [&](std::string_view token) { found = found || traces.names.count(bare_name(token)) > 0; });
  if (!found && !traces.urls.empty())
    each_token(record, "'\",{}[]()",
               [&](std::string_view token) { found = found || traces.urls.count(std::string(token)) > 0; });
  if (found || traces.hosts.empty()) return found;
  const std::string lower = lowered(record);
  const bool query = message_of(lower).starts_with("got query request");
  for (const std::string& host : traces.hosts) {
    if (holds_host(lower, host)) return true;
    // The query is logged without its punctuation: "site:example.org" as "siteexampleorg".
    if (query) {
      std::string squashed = host;
      std::erase_if(squashed, [](unsigned char c) { return std::ispunct(c); });
      if (!squashed.empty() && lower.find(squashed) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<Record> read_records(const fs::path& path, std::size_t file) {
  std::vector<Record> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (out.empty() || starts_record(line))
      out.push_back({line + "\n", file});
    else
      out.back().text += line + "\n";
  }
  return out;
}

// Writes `text` beside `path`, then puts it in its place, owner-only like the folder's files.
bool replace_with(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".scrub");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::size_t scrub_files(const fs::path& folder, const LogTraces& traces) {
  // Oldest first, so that a search's query precedes its results even across a rotation.
  std::vector<fs::path> files;
  for (std::size_t i = 0;; ++i) {
    std::error_code ec;
    if (!fs::exists(log_file(folder, i), ec)) {
      if (i > 0) break;
      continue;
    }
    files.push_back(log_file(folder, i));
  }
  std::reverse(files.begin(), files.end());
  std::vector<Record> records;
  for (std::size_t f = 0; f < files.size(); ++f) {
    auto read = read_records(files[f], f);
    records.insert(records.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
  std::size_t removed = 0;
  std::vector<std::size_t> open_queries;  // query records not yet followed by their results
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record& r = records[i];
    const std::string_view message = message_of(r.text);
    const bool query = message.starts_with("Got query request");
    const bool results = message.starts_with("results to render");
    if (query) open_queries.push_back(i);
    if (mentions(r.text, traces)) {
      r.removed = true;
      ++removed;
      // The query that found a deleted capture goes with its results.
      if (results && !open_queries.empty() && !records[open_queries.back()].removed) {
        records[open_queries.back()].removed = true;
        ++removed;
      }
    }
    if (results && !open_queries.empty()) open_queries.pop_back();
  }
  if (removed == 0) return 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    bool changed = false;
    std::string kept;
    for (const Record& r : records) {
      if (r.file != f) continue;
      if (r.removed)
        changed = true;
      else
        kept += r.text;
    }
    if (changed) replace_with(files[f], kept);
  }
  return removed;
}

}  // namespace

void LogTraces::add_url(const std::string& url) {
  if (url.empty()) return;
  if (on_add) on_add('u', url);
  urls.insert(url);
  // A long address is logged cut short, its marker ("[... 120 more bytes]") right after the cut.
  const std::string excerpt = log_excerpt(url);
  if (excerpt != url) urls.insert(excerpt.substr(0, excerpt.find("[... ")));
}

void LogTraces::add_file(const std::string& filename) {
  const std::string name = bare_name(filename.substr(filename.rfind('/') + 1));
  if (name.empty()) return;
  if (on_add) on_add('f', filename);
  names.insert(name);
}

std::shared_ptr<spdlog::logger> open_server_log(const std::string& appdata, std::size_t max_bytes,
                                                std::size_t old_files) {
  // Opening the file by hand first: a missing AppData folder must stop the start-up, never be
  // created by the log.
  auto sink = std::make_shared<ServerLogSink>(fs::path(appdata), max_bytes, old_files);
  {
    std::lock_guard<std::mutex> lock(open_logs_mutex());
    open_logs()[folder_key(appdata)] = sink;
  }
  auto log = std::make_shared<spdlog::logger>("server", sink);
  log->set_pattern("%Y-%m-%d %H:%M:%S,%e - %v", spdlog::pattern_time_type::local);
  log->set_level(spdlog::level::info);
  // The process ends by SIGKILL: every record must be on disk as soon as it is written.
  log->flush_on(spdlog::level::info);
  spdlog::set_default_logger(log);
  return log;
}

std::size_t scrub_server_log(const std::string& appdata, const LogTraces& traces) {
  if (traces.empty()) return 0;
  std::shared_ptr<ServerLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(open_logs_mutex());
    auto it = open_logs().find(folder_key(appdata));
    if (it != open_logs().end()) sink = it->second.lock();
  }
  std::size_t removed = 0;
  if (!sink) return scrub_files(fs::path(appdata), traces);
  sink->held([&] { removed = scrub_files(sink->folder(), traces); });
  return removed;
}

namespace {

// Searches between reading the archive and logging, and the deletions holding their records.
// A deletion starting or ending closes the gate: new searches wait, and it waits for those
// under way to finish, so that it never waits behind a stream of searches.
struct SearchLogGate {
  std::mutex mutex;
  std::condition_variable changed;
  int searching = 0;
  bool closed = false;
  int holds = 0;
  std::vector<std::vector<SearchLogScope::Held>> held;  // one entry per search

  // Returns with the gate closed and no search under way.
  void close(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return !closed; });
    closed = true;
    changed.wait(lock, [&] { return searching == 0; });
  }
  void open(std::unique_lock<std::mutex>& lock) {
    closed = false;
    lock.unlock();
    changed.notify_all();
  }
};

SearchLogGate& gate() {
  static SearchLogGate g;
  return g;
}

thread_local SearchLogScope* current_scope = nullptr;

void write_records(const std::vector<SearchLogScope::Held>& records) {
  auto log = spdlog::default_logger();
  for (const auto& r : records) log->log(r.time, spdlog::source_loc{}, spdlog::level::info, r.message);
}

}  // namespace

SearchLogScope::SearchLogScope() : outer_(current_scope) {
  current_scope = this;
  if (outer_) return;
  std::unique_lock<std::mutex> lock(gate().mutex);
  gate().changed.wait(lock, [] { return !gate().closed; });
  ++gate().searching;
}

SearchLogScope::~SearchLogScope() {
  current_scope = outer_;
  if (outer_) {
    outer_->records_.insert(outer_->records_.end(), records_.begin(), records_.end());
    return;
  }
  SearchLogGate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  if (g.holds > 0) {
    if (!records_.empty()) g.held.push_back(std::move(records_));
  } else {
    // Written while still counted: a deletion that begins now waits for these records, and
    // its scrub then finds them.
    lock.unlock();
    try {
      write_records(records_);
    } catch (...) {
      // A log that cannot be written loses the records, never the search.
    }
    lock.lock();
  }
  --g.searching;
  lock.unlock();
  g.changed.notify_all();
}

void SearchLogScope::record(std::string message) {
  if (current_scope) {
    current_scope->records_.push_back({std::chrono::system_clock::now(), std::move(message)});
    return;
  }
  spdlog::default_logger()->info(message);
}

SearchLogHold::SearchLogHold() {
  std::unique_lock<std::mutex> lock(gate().mutex);
  gate().close(lock);
  ++gate().holds;
  gate().open(lock);
}

SearchLogHold::~SearchLogHold() {
  if (!released_) release({}, {});
}

std::size_t SearchLogHold::release(const std::string& appdata, const LogTraces& traces) {
  released_ = true;
  SearchLogGate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  g.close(lock);
  std::size_t removed = 0;
  try {
    if (!appdata.empty()) removed = scrub_server_log(appdata, traces);
    if (--g.holds == 0) {
      for (const auto& search : g.held) {
        const bool found_deleted = std::any_of(
            search.begin(), search.end(),
            [&](const SearchLogScope::Held& r) { return !traces.empty() && mentions(r.message, traces); });
        if (found_deleted)
          removed += search.size();
        else
          write_records(search);
      }
      g.held.clear();
    }
  } catch (...) {
    g.held.clear();
  }
  g.open(lock);
  return removed;
}

}  // namespace lumaret::server

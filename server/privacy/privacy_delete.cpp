#include "privacy/privacy_delete.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "base/server_log.h"
#include "base/text.h"
#include "db/database.h"
#include "index/archive_lock.h"
#include "index/ocr_band_cache.h"
#include "page_record_format.h"
#include "privacy_settings.h"
#include "timestamps.h"

namespace lumaret::server {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* JOURNAL_NAME = ".privacy-deletion";
// What the deletion under the journal removed so far, for the log's scrub: a line per address
// or file, written before the capture goes.
constexpr const char* TRACES_NAME = ".privacy-deletion-traces";
// A database no larger than this is rewritten whole (VACUUM) after a deletion when its
// freed pages cannot be given back one by one: that takes well under a second.
constexpr std::int64_t VACUUM_LIMIT_BYTES = 64ll * 1024 * 1024;
// Full-text pages merged, and free pages given back, per write transaction of a wipe.
constexpr int MERGE_PAGES_PER_STEP = 500;
constexpr int VACUUM_PAGES_PER_STEP = 2048;
// How long one attempt to empty the WAL waits for the searches still reading it: first for
// those reading older pages to end, then for those that began meanwhile (later ones read the
// database file). Searches of a large archive on a busy machine take seconds; the indexer
// waits for the archive's lock meanwhile, searches are not held up.
constexpr int CHECKPOINT_WAIT_MS = 30000;
// How long its writes wait for another connection's (the connection's usual wait).
constexpr int WRITE_WAIT_MS = 5000;
// A deletion's steps empty the WAL whenever it grows past this. Searches running all the
// time keep SQLite's own checkpoints from ever starting the WAL over, and a large
// deletion rewrites gigabytes of pages.
constexpr std::int64_t WAL_LIMIT_BYTES = 256ll * 1024 * 1024;
// The first lines of a page record are all a deletion needs from it.
constexpr std::size_t RECORD_HEAD_BYTES = 64 * 1024;

// One deletion at a time, and where it stands. A blocking deletion (retention's) waits for
// the one under way, then finds less to do; one started from the page is refused meanwhile.
struct DeletionState {
  std::mutex mutex;
  std::condition_variable ended;
  bool busy = false;
  DeletionProgress progress;
};

DeletionState& state() {
  static DeletionState s;
  return s;
}

// Holds the one deletion's place from claim to destruction.
class DeletionSlot {
 public:
  // Waits for the deletion under way, or gives up at once when `wait` is false.
  explicit DeletionSlot(bool wait) {
    std::unique_lock<std::mutex> lock(state().mutex);
    if (wait) state().ended.wait(lock, [] { return !state().busy; });
    if (state().busy) return;
    state().busy = claimed_ = true;
  }
  DeletionSlot(DeletionSlot&& other) noexcept : claimed_(std::exchange(other.claimed_, false)) {}
  DeletionSlot(const DeletionSlot&) = delete;
  DeletionSlot& operator=(const DeletionSlot&) = delete;
  DeletionSlot& operator=(DeletionSlot&&) = delete;
  ~DeletionSlot() {
    if (!claimed_) return;
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      state().busy = false;
    }
    state().ended.notify_all();
  }
  bool claimed() const { return claimed_; }

 private:
  bool claimed_ = false;
};

template <typename Change>
void update_progress(Change change) {
  std::lock_guard<std::mutex> lock(state().mutex);
  change(state().progress);
}

std::shared_ptr<spdlog::logger> or_default(std::shared_ptr<spdlog::logger> log) {
  return log ? std::move(log) : spdlog::default_logger();
}

using Candidate = StoredCapture;

// A step of a deletion that the database may fail; the error says what failed, for the log.
using Done = Expected<void>;

// The database's errors as a deletion reports them: what could not be read or changed.
// (The database's own reason is in its debug log.)
template <typename T>
Expected<T> read(DbResult<T> result) {
  if (!result) return Unexpected(std::string("the archive database cannot be read"));
  return std::move(*result);
}
Done changed(const DbResult<void>& result) {
  if (!result) return Unexpected(std::string("the archive database refused a change"));
  return {};
}

std::int64_t wal_bytes(const DatabaseManager& db) {
  struct stat st {};
  return ::stat((db.database_path() + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
}

// Empties the WAL, waiting a moment for the searches that still read older pages: new
// searches read the database file meanwhile. Called with the archive's write lock held, so
// that no writer adds to the WAL while its readers drain. True when it was emptied.
Expected<bool> empty_wal(DatabaseManager& db) {
  if (Done waiting = changed(db.wait_for_locks(std::chrono::milliseconds(CHECKPOINT_WAIT_MS))); !waiting)
    return Unexpected(waiting.error());
  // Readers still holding older pages, or a failure: the next attempt tries again.
  const bool emptied = db.checkpoint(true).has_value();
  if (Done waiting = changed(db.wait_for_locks(std::chrono::milliseconds(WRITE_WAIT_MS))); !waiting)
    return Unexpected(waiting.error());
  return emptied;
}

// After each step of a deletion: a WAL past the limit is emptied before it grows further.
// When the searches keep it busy beyond the wait, the next step tries again.
Done bound_wal(DatabaseManager& db) {
  if (wal_bytes(db) <= WAL_LIMIT_BYTES) return {};
  if (auto emptied = empty_wal(db); !emptied) return Unexpected(emptied.error());
  return {};
}

// The stored domains (authorities) that fall under a site entry's host.
Expected<std::vector<std::string>> matching_domains(DatabaseManager& db, const std::string& site) {
  auto domains = read(db.stored_domains());
  if (!domains) return Unexpected(domains.error());
  std::vector<std::string> out;
  for (const std::string& domain : *domains)
    if (host_matches(site, host_of_authority(domain))) out.push_back(domain);
  return out;
}

bool has_path(const std::string& site) { return site.find('/') != std::string::npos; }

// For a site or everything: captured before `before` (when the deletion was asked for), or
// at no known time. Later captures are new visits.
std::int64_t captured_before(const DeletionRequest& r) {
  return r.before.value_or(std::numeric_limits<std::int64_t>::max());
}
std::int64_t range_from(const DeletionRequest& r) {
  return r.from.value_or(std::numeric_limits<std::int64_t>::min());
}

// The next rows of a site after `after_id`, only those whose address matches the entry.
Expected<std::vector<Candidate>> site_batch(DatabaseManager& db, const DeletionRequest& r,
                                            const std::string& domain, std::int64_t& after_id, int limit) {
  const std::string& site = r.site;
  std::vector<Candidate> out;
  const auto rows = read(db.captures_of_domain(domain, captured_before(r), after_id, limit));
  if (!rows) return Unexpected(rows.error());
  for (const Candidate& row : *rows) {
    after_id = row.id;
    if (!has_path(site) || site_matches(site, row.url)) out.push_back(row);
  }
  if (rows->empty()) after_id = -1;
  return out;
}

// Rows matching a time range or everything, the first `limit` of those left.
Expected<std::vector<Candidate>> range_batch(DatabaseManager& db, const DeletionRequest& r, int limit) {
  if (r.kind == DeletionRequest::Kind::everything) return read(db.captures_before(captured_before(r), limit));
  return read(db.captures_between(range_from(r), captured_before(r), limit));
}

// The archive a row names, inside its day folder; nullopt for a name that would lead
// anywhere else.
std::optional<fs::path> archive_path(const fs::path& appdata, const std::string& filename,
                                     std::string_view suffix) {
  const auto slash = filename.find('/');
  if (slash == std::string::npos || filename.find('\0') != std::string::npos) return std::nullopt;
  const std::string day = filename.substr(0, slash), name = filename.substr(slash + 1);
  for (const std::string& part : {day, name})
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      return std::nullopt;
  return appdata / day / (name + std::string(suffix));
}

// Removes one file (never what a symbolic link points to); true when it was there.
bool remove_file(const fs::path& path, std::int64_t* bytes = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  if (::unlink(path.c_str()) != 0) return false;
  if (bytes && S_ISREG(st.st_mode)) *bytes += st.st_size;
  return true;
}

// Removes a batch: the archives first, then the rows in one transaction. A crash between
// the two leaves rows whose deletion the journal finishes at the next start.
Done delete_batch(DatabaseManager& db, const fs::path& appdata, const std::vector<Candidate>& batch,
                  DeletionCounts& counts, LogTraces& traces) {
  if (batch.empty()) return {};
  for (const Candidate& c : batch) {
    traces.add_file(c.filename);
    traces.add_url(c.url);
    for (std::string_view suffix : {".webp", "_dedup.webp"}) {
      auto path = archive_path(appdata, c.filename, suffix);
      if (path && remove_file(*path, &counts.archive_bytes)) ++counts.archives;
    }
  }
  std::vector<std::int64_t> ids;
  for (const Candidate& c : batch) ids.push_back(c.id);
  if (Done begun = changed(db.begin(true)); !begun) return begun;
  auto deleted = db.delete_snapshots(ids);
  if (!deleted) {
    (void)db.rollback();  // the deletion's failure is what gets reported
    return Unexpected(std::string("the archive database refused a deletion"));
  }
  if (Done committed = changed(db.commit()); !committed) return committed;
  counts.captures += *deleted;
  return bound_wal(db);
}

// What a page record says about its page: its address and its time.
struct PendingPage {
  std::string url;
  std::optional<std::int64_t> utc_second;
};

std::optional<std::int64_t> utc_second_of_iso(std::string_view iso) {
  const auto when = parse_iso_timestamp(iso);
  if (!when) return std::nullopt;
  return when->time_since_epoch().count();
}

PendingPage read_pending(const fs::path& record, const std::string& stem) {
  PendingPage page;
  std::ifstream in(record, std::ios::binary);
  std::string head(RECORD_HEAD_BYTES, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  // Split as the indexer splits it, so that the address a site is matched on is the one
  // the indexer would store.
  const std::vector<std::string> lines = page_record_lines(head);
  if (!lines.empty()) page.url = lines[0];
  const std::string iso = lines.size() > 2 ? lines[2] : std::string();
  page.utc_second = utc_second_of_iso(iso.empty() ? stem : iso);
  return page;
}

bool pending_matches(const DeletionRequest& r, const PendingPage& page) {
  switch (r.kind) {
    case DeletionRequest::Kind::capture:
      return false;
    case DeletionRequest::Kind::site:
      return site_matches(r.site, page.url) &&
             (!r.before || !page.utc_second || *page.utc_second < *r.before);
    case DeletionRequest::Kind::everything:
      return !r.before || !page.utc_second || *page.utc_second < *r.before;
    case DeletionRequest::Kind::time_range:
      if (!page.utc_second) return false;
      return (!r.from || *page.utc_second >= *r.from) && (!r.before || *page.utc_second < *r.before);
  }
  return false;
}

// Page records and screenshots the indexer has not taken up yet. A screenshot without a
// record is known only by its time: a site deletion leaves it to the indexer's rules.
void sweep_pending(const fs::path& appdata, const DeletionRequest& r, DeletionCounts& counts, bool remove,
                   LogTraces* traces = nullptr) {
  if (r.kind == DeletionRequest::Kind::capture) return;
  std::error_code ec;
  std::vector<fs::path> days;
  for (fs::directory_iterator it(appdata, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) days.push_back(it->path());
  }
  for (const fs::path& day : days) {
    std::unique_lock<std::mutex> writing(archive_write_mutex(), std::defer_lock);
    if (remove) writing.lock();
    std::vector<std::string> names;
    for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    for (const std::string& name : names) {
      const bool record = name.ends_with(".txt"), screenshot = name.ends_with(".png");
      if (!record && !screenshot) continue;
      const std::string stem = name.substr(0, name.size() - 4);
      if (screenshot && fs::exists(day / (stem + ".txt"), ec)) continue;  // handled with its record
      PendingPage page;
      if (record) {
        page = read_pending(day / name, stem);
      } else {
        if (r.kind == DeletionRequest::Kind::site) continue;
        page.utc_second = utc_second_of_iso(stem.substr(0, 20));
      }
      if (!pending_matches(r, page)) continue;
      if (traces) {
        traces->add_file(stem);
        traces->add_url(page.url);
      }
      if (record) {
        ++counts.records;
        if (remove) remove_file(day / name);
        if (remove ? remove_file(day / (stem + ".png")) : fs::exists(day / (stem + ".png"), ec))
          ++counts.screenshots;
      } else {
        if (!remove || remove_file(day / name)) ++counts.screenshots;
      }
    }
  }
}

json request_to_json(const DeletionRequest& r) {
  json doc = {{"kind", static_cast<int>(r.kind)}, {"id", r.capture_id}, {"site", r.site}};
  if (r.from) doc["from"] = *r.from;
  if (r.before) doc["before"] = *r.before;
  return doc;
}

// The request a journal holds; nullopt when a field is missing or of another type.
std::optional<DeletionRequest> request_from_json(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto kind = doc.find("kind"), id = doc.find("id"), site = doc.find("site");
  const auto from = doc.find("from"), before = doc.find("before");
  // A bound is Unix time; journals written before bounds were absolute hold local times.
  auto bound = [&](json::const_iterator at) -> std::optional<std::optional<std::int64_t>> {
    if (at == doc.end()) return std::optional<std::int64_t>();
    if (at->is_number_integer()) return std::optional<std::int64_t>(at->get<std::int64_t>());
    if (at->is_string())
      if (auto utc = local_timestamp_to_utc(at->get<std::string>())) return std::optional<std::int64_t>(*utc);
    return std::nullopt;
  };
  const auto from_bound = bound(from), before_bound = bound(before);
  if (kind == doc.end() || !kind->is_number() || id == doc.end() || !id->is_number() || site == doc.end() ||
      !site->is_string() || !from_bound || !before_bound)
    return std::nullopt;
  DeletionRequest r;
  const int kind_number = kind->get<int>();
  if (kind_number < 0 || kind_number > static_cast<int>(DeletionRequest::Kind::everything))
    return std::nullopt;
  r.kind = static_cast<DeletionRequest::Kind>(kind_number);
  r.capture_id = id->get<std::int64_t>();
  r.site = site->get<std::string>();
  r.from = *from_bound;
  r.before = *before_bound;
  return r;
}

Done write_journal(const fs::path& appdata, const DeletionRequest& r) {
  const fs::path tmp = appdata / (std::string(JOURNAL_NAME) + ".tmp");
  if (!replace_file(appdata / JOURNAL_NAME, tmp, request_to_json(r).dump()))
    return Unexpected(std::string("cannot write the deletion journal"));
  return {};
}

Expected<std::unique_ptr<DatabaseManager>> deletion_database(const Settings& settings,
                                                             std::shared_ptr<spdlog::logger> log) {
  auto db = std::make_unique<DatabaseManager>(settings.database_path, log);
  if (!db->connected()) return Unexpected(std::string("the archive database cannot be opened"));
  // Deleted cells and freed pages are overwritten with zeros, whatever the library's default.
  if (Done secure = changed(db->overwrite_deleted_content()); !secure) return Unexpected(secure.error());
  return db;
}

Expected<DeletionCounts> run_deletion(const Settings& settings, const DeletionRequest& r, DatabaseManager& db,
                                      int limit, LogTraces& traces) {
  const fs::path appdata(settings.appdata);
  DeletionCounts counts;
  // One batch under the archive's write lock; true when it found rows to delete.
  auto locked_batch = [&](auto select) -> Expected<bool> {
    std::lock_guard<std::mutex> writing(archive_write_mutex());
    Expected<std::vector<Candidate>> batch = select();
    if (!batch) return Unexpected(batch.error());
    if (Done deleted = delete_batch(db, appdata, *batch, counts, traces); !deleted)
      return Unexpected(deleted.error());
    update_progress([&](DeletionProgress& p) { p.deleted = counts.captures; });
    return !batch->empty();
  };
  // The page records waiting for the indexer go first: once they are gone, the indexer can
  // add no row of what is being deleted, and the rows it added until then are found below.
  sweep_pending(appdata, r, counts, true, &traces);
  switch (r.kind) {
    case DeletionRequest::Kind::capture:
      if (auto done = locked_batch([&] { return read(db.capture_with_id(r.capture_id)); }); !done)
        return Unexpected(done.error());
      break;
    case DeletionRequest::Kind::site: {
      // A whole site goes from the log by its name wherever it stands; a part of one by the
      // addresses and files deleted.
      if (!has_path(r.site)) traces.hosts.push_back(r.site);
      auto domains = matching_domains(db, r.site);
      if (!domains) return Unexpected(domains.error());
      for (const std::string& domain : *domains) {
        std::int64_t after = 0;
        while (after >= 0)
          if (auto done = locked_batch([&] { return site_batch(db, r, domain, after, limit); }); !done)
            return Unexpected(done.error());
      }
      break;
    }
    case DeletionRequest::Kind::time_range:
    case DeletionRequest::Kind::everything:
      for (;;) {
        auto found = locked_batch([&] { return range_batch(db, r, limit); });
        if (!found) return Unexpected(found.error());
        if (!*found) break;
      }
      break;
  }
  return counts;
}

// The index keeps deleted words in its older segments (and in the deletion markers) until
// they are merged; merging all of them leaves none. This is what 'optimize' does, but in
// steps of a few hundred pages, each its own short transaction: in one transaction the
// merge of a large archive's index holds the write lock for minutes and doubles the file
// and the WAL. The first step gathers every segment into one merge, the next ones carry it
// on; a step that changes fewer than two rows found nothing left to merge.
Done merge_index(DatabaseManager& db) {
  for (bool first = true;; first = false) {
    std::lock_guard<std::mutex> writing(archive_write_mutex());
    const auto before = read(db.total_changes());
    if (!before) return Unexpected(before.error());
    if (Done merged = changed(db.merge_full_text_index(first ? -MERGE_PAGES_PER_STEP : MERGE_PAGES_PER_STEP));
        !merged)
      return merged;
    if (Done bounded = bound_wal(db); !bounded) return bounded;
    const auto after = read(db.total_changes());
    if (!after) return Unexpected(after.error());
    if (*after - *before < 2) return {};
  }
}

Expected<std::int64_t> free_pages(DatabaseManager& db) { return read(db.free_pages()); }

Done wipe(DatabaseManager& db, std::shared_ptr<spdlog::logger> log) {
  if (Done merged = merge_index(db); !merged) return merged;
  const auto auto_vacuum = read(db.vacuum_mode());
  if (!auto_vacuum) return Unexpected(auto_vacuum.error());
  if (*auto_vacuum == 2) {
    // Freed pages go back to the file system a few megabytes at a time, for the same reason.
    auto left = free_pages(db);
    if (!left) return Unexpected(left.error());
    while (*left > 0) {
      std::lock_guard<std::mutex> writing(archive_write_mutex());
      if (Done vacuumed = changed(db.incremental_vacuum(VACUUM_PAGES_PER_STEP)); !vacuumed) return vacuumed;
      if (Done bounded = bound_wal(db); !bounded) return bounded;
      const auto now = free_pages(db);
      if (!now) return Unexpected(now.error());
      if (*now >= *left) break;
      left = now;
    }
  } else {
    std::lock_guard<std::mutex> writing(archive_write_mutex());
    const auto size = read(db.file_bytes());
    if (!size) return Unexpected(size.error());
    // A small file is rewritten once, and from then on gives its pages back one by one;
    // a large one keeps its zeroed pages for later rows.
    if (*size <= VACUUM_LIMIT_BYTES) {
      if (Done vacuumed = changed(db.vacuum_into_incremental_mode()); !vacuumed) return vacuumed;
    }
  }
  // Older versions of the pages stay in the WAL until it is checkpointed and cut to nothing.
  // The checkpoint holds the database's write lock while it waits for the searches reading
  // an older version to finish: the indexer waits on the archive's lock meanwhile instead of
  // running into its own busy timeout, and each attempt waits briefly, then lets it write.
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      std::lock_guard<std::mutex> writing(archive_write_mutex());
      const auto emptied = empty_wal(db);
      if (!emptied) return Unexpected(emptied.error());
      if (*emptied) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log->error(
      "[PRIVACY] the database's write-ahead log could not be emptied; it is tried again at the next "
      "deletion");
  return {};
}

}  // namespace

namespace {

// The rows a request names.
Expected<std::int64_t> count_rows(DatabaseManager& db, const DeletionRequest& r) {
  std::int64_t n = 0;
  switch (r.kind) {
    case DeletionRequest::Kind::capture:
      return read(db.count_with_id(r.capture_id));
    case DeletionRequest::Kind::site: {
      auto domains = matching_domains(db, r.site);
      if (!domains) return Unexpected(domains.error());
      for (const std::string& domain : *domains) {
        if (!has_path(r.site)) {
          auto rows = read(db.count_of_domain(domain, captured_before(r)));
          if (!rows) return rows;
          n += *rows;
          continue;
        }
        for (std::int64_t after = 0; after >= 0;) {
          auto batch = site_batch(db, r, domain, after, 5000);
          if (!batch) return Unexpected(batch.error());
          n += static_cast<std::int64_t>(batch->size());
        }
      }
      return n;
    }
    case DeletionRequest::Kind::everything:
      return read(db.count_before(captured_before(r)));
    case DeletionRequest::Kind::time_range:
      return read(db.count_between(range_from(r), captured_before(r)));
  }
  return n;
}

}  // namespace

std::int64_t deletion_asked_until(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() + 1;
}

std::optional<DeletionRequest> range_deletion(std::string_view range,
                                              std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  DeletionRequest r;
  r.before = deletion_asked_until(now);
  if (range == "everything") {
    r.kind = DeletionRequest::Kind::everything;
    return r;
  }
  r.kind = DeletionRequest::Kind::time_range;
  const std::int64_t second = floor<seconds>(now).time_since_epoch().count();
  if (range == "15min") {
    r.from = second - 15 * 60;
  } else if (range == "hour") {
    r.from = second - 60 * 60;
  } else if (range == "today") {
    // This day's midnight on the local clock in force now: after a change of time zone,
    // today is the new zone's day.
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    if (midnight == static_cast<std::time_t>(-1)) return std::nullopt;
    r.from = static_cast<std::int64_t>(midnight);
  } else {
    return std::nullopt;
  }
  return r;
}

Expected<DeletionCounts> count_deletion(const Settings& settings, const DeletionRequest& r) {
  DatabaseManager db(settings.database_path);
  DeletionCounts counts;
  const auto rows = count_rows(db, r);
  if (!rows) return Unexpected(rows.error());
  counts.captures = *rows;
  sweep_pending(fs::path(settings.appdata), r, counts, false);
  return counts;
}

namespace {

// The traces journal of the deletion under way: read back (what a deletion cut short
// removed), then appended to with every trace as it is added. A trace that cannot be written
// still goes from the log, unless the server stops before the deletion ends.
class TraceJournal {
 public:
  TraceJournal(const fs::path& appdata, LogTraces& traces) : path_(appdata / TRACES_NAME) {
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) continue;
      if (entry[0] == "u") traces.add_url(entry[1].get<std::string>());
      if (entry[0] == "f") traces.add_file(entry[1].get<std::string>());
    }
    in.close();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    traces.on_add = [this](char kind, const std::string& value) {
      if (fd_ < 0) return;
      const std::string line =
          json::array({std::string(1, kind), value}).dump(-1, ' ', false, json::error_handler_t::replace) +
          "\n";
      // One write, so that a line is whole or missing after a crash.
      if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd_);
        fd_ = -1;
      }
    };
  }
  ~TraceJournal() {
    if (fd_ >= 0) ::close(fd_);
  }
  TraceJournal(const TraceJournal&) = delete;
  TraceJournal& operator=(const TraceJournal&) = delete;

  // Once the deletion has ended and the log is scrubbed.
  void remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Runs a deletion whose place is claimed and whose journal is written.
Expected<DeletionCounts> delete_and_wipe(const Settings& settings, const DeletionRequest& request,
                                         std::shared_ptr<spdlog::logger> log, int batch_limit,
                                         bool always_wipe, bool resumed) {
  const fs::path appdata(settings.appdata);
  // Searches log what they found only after the scrub below, less what was deleted.
  SearchLogHold search_log;
  update_progress([&](DeletionProgress& p) {
    p = DeletionProgress{};
    p.phase = DeletionProgress::Phase::deleting;
    p.resumed = resumed;
  });
  // What the log holds of the deleted captures, removed even when a later step fails, and
  // what an earlier run of this deletion removed before the server stopped.
  LogTraces traces;
  TraceJournal trace_journal(appdata, traces);
  // The deletion's own steps, ended by the first failure.
  auto steps = [&]() -> Expected<DeletionCounts> {
    auto db = deletion_database(settings, log);
    if (!db) return Unexpected(db.error());
    const auto expected = count_rows(**db, request);
    if (!expected) return Unexpected(expected.error());
    update_progress([&](DeletionProgress& p) { p.expected = *expected; });
    const auto counts = run_deletion(settings, request, **db, std::max(1, batch_limit), traces);
    // The text of bands the indexer read, deleted pages' among them, goes from memory too;
    // a deletion that found nothing (retention's every ten minutes, mostly) keeps it.
    if (!counts || counts->captures > 0 || counts->records > 0 || counts->screenshots > 0)
      forget_band_texts();
    if (!counts) return counts;
    update_progress([&](DeletionProgress& p) { p.phase = DeletionProgress::Phase::wiping; });
    if (always_wipe || counts->captures > 0) {
      if (Done wiped = wipe(**db, log); !wiped) return Unexpected(wiped.error());
    }
    return counts;
  };
  const Expected<DeletionCounts> done = steps();
  search_log.release(settings.appdata, traces);
  if (!done) {
    update_progress([&](DeletionProgress& p) {
      p.phase = DeletionProgress::Phase::idle;
      p.failed = true;
    });
    return done;
  }
  const DeletionCounts& counts = *done;
  // The traces first: a stop in between leaves the journal, whose next run finds the log
  // scrubbed already.
  trace_journal.remove();
  remove_file(appdata / JOURNAL_NAME);
  log->info("[PRIVACY] deleted {} captures, {} archives, {} page records and {} screenshots not yet indexed",
            counts.captures, counts.archives, counts.records, counts.screenshots);
  update_progress([&](DeletionProgress& p) {
    p.phase = DeletionProgress::Phase::idle;
    p.deleted = counts.captures;
    p.finished = counts;
  });
  return counts;
}

}  // namespace

DeletionProgress deletion_progress() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().progress;
}

Expected<bool> start_deletion(const Settings& settings, const DeletionRequest& request,
                              std::shared_ptr<spdlog::logger> log) {
  DeletionSlot slot(false);
  if (!slot.claimed()) return false;
  if (Done journal = write_journal(fs::path(settings.appdata), request); !journal)
    return Unexpected(journal.error());
  update_progress([&](DeletionProgress& p) {
    p = DeletionProgress{};
    p.phase = DeletionProgress::Phase::deleting;
  });
  std::thread([settings, request, log = or_default(std::move(log)), slot = std::move(slot)]() mutable {
    // The journal stays after a failure: the next start finishes the deletion. Nothing may
    // escape this thread (the allocator can still throw): it would end the whole server.
    try {
      if (auto done = delete_and_wipe(settings, request, log, 500, false, false); !done)
        log->error("[PRIVACY] a deletion stopped: {}; it is finished at the next start", done.error());
    } catch (const std::exception& e) {
      log->error("[PRIVACY] a deletion stopped: {}; it is finished at the next start", e.what());
    }
  }).detach();
  return true;
}

bool wait_for_deletion(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state().mutex);
  return state().ended.wait_for(lock, timeout, [] { return !state().busy; });
}

Expected<DeletionCounts> delete_captures(const Settings& settings, const DeletionRequest& request,
                                         std::shared_ptr<spdlog::logger> log, int batch_limit) {
  DeletionSlot slot(true);
  if (Done journal = write_journal(fs::path(settings.appdata), request); !journal)
    return Unexpected(journal.error());
  return delete_and_wipe(settings, request, or_default(std::move(log)), batch_limit, false, false);
}

Expected<void> wipe_deleted_text(const Settings& settings, std::shared_ptr<spdlog::logger> log) {
  log = or_default(std::move(log));
  DeletionSlot slot(true);
  auto db = deletion_database(settings, log);
  if (!db) return Unexpected(db.error());
  return wipe(**db, log);
}

Expected<void> resume_deletions(const Settings& settings, std::shared_ptr<spdlog::logger> log) {
  log = or_default(std::move(log));
  const fs::path journal = fs::path(settings.appdata) / JOURNAL_NAME;
  std::ifstream in(journal, std::ios::binary);
  if (!in) {
    // Traces left without their journal: the log was scrubbed before it went.
    remove_file(fs::path(settings.appdata) / TRACES_NAME);
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  const json doc = json::parse(text.str(), nullptr, false);
  const auto request = doc.is_discarded() ? std::nullopt : request_from_json(doc);
  if (!request) {
    log->error("[PRIVACY] an unreadable deletion journal was found; the database is wiped again");
    if (Done wiped = wipe_deleted_text(settings, log); !wiped) return wiped;
    {
      LogTraces traces;
      TraceJournal removed(fs::path(settings.appdata), traces);
      traces.on_add = nullptr;
      scrub_server_log(settings.appdata, traces);
      removed.remove();
    }
    remove_file(journal);
    return {};
  }
  log->info("[PRIVACY] finishing a deletion that was interrupted");
  DeletionSlot slot(true);
  if (auto done = delete_and_wipe(settings, *request, log, 500, true, true); !done)
    return Unexpected(done.error());
  return {};
}

void prepare_database_file(const std::string& database_path) {
  std::error_code ec;
  if (fs::symlink_status(database_path, ec).type() != fs::file_type::not_found) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
      SQLITE_OK) {
    // Set before the first table exists, this lets deletions give freed pages back.
    sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL", nullptr, nullptr,
                 nullptr);
  }
  sqlite3_close_v2(db);
}

}  // namespace lumaret::server

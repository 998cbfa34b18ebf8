#include "index/indexer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "base/text.h"
#include "db/database.h"
#include "index/archive_lock.h"
#include "index/archive_names.h"
#include "index/day_files.h"
#include "index/indexer_journal.h"
#include "index/ocr_band_cache.h"
#include "index/page_record.h"
#include "index/screenshot_reader.h"

namespace lumaret::server {

namespace fs = std::filesystem;

namespace {

// A page record found in a pass's listing.
struct RecordRef {
  fs::path day_dir;
  std::string day;   // the day folder's name
  std::string name;  // the page record's file name
  fs::path record_path() const { return day_dir / name; }
  // The screenshot: the record's name with ".png" in place of ".txt".
  fs::path screenshot_path() const { return day_dir / (name.substr(0, name.size() - 4) + ".png"); }
};

// A day folder name read back from the journal: one plain name, no way out of AppData.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A message of the indexer's own, as its log lines begin.
std::string indexer_line(const std::string& message) {
  return message.starts_with("[INDEXER] ") ? message : "[INDEXER] " + message;
}

// What the journal says of a record that is about to be indexed.
enum class TakeUp {
  FRESH,     // not in the journal (any more): indexed from the start
  RESUMED,   // taken up by an earlier run that was cut short: finished with its entry
  WAITING,   // its row may have been committed; left until the journal is resolved
  FINISHED,  // its row is stored; only its files were left to remove
};

}  // namespace

bool is_big_file(std::uintmax_t screenshot_size) { return screenshot_size > BIG_FILE_THRESHOLD; }

double webp_quality(std::uintmax_t screenshot_size) {
  if (!is_big_file(screenshot_size)) return 80.0;
  return std::max(20.0, 100.0 - 5.0 * static_cast<double>(screenshot_size) / 1000000.0);
}

struct Indexer::State {
  const Settings& settings;
  DatabaseManager& db;
  std::shared_ptr<spdlog::logger> log;
  fs::path appdata;
  IndexerJournal journal;
  // Created anew for every pass, at the pass's first screenshot read on this thread.
  std::unique_ptr<LazyOcrEngine> engine;
  // The text of bands read before, for every pass and worker: captures of a page while it is
  // read and scrolled, and a site's header on each of its pages, repeat most of their bands.
  OcrBandCache band_cache;
  OcrBandCache* const cache = settings.ocr_band_cache_bytes > 0 ? &band_cache : nullptr;
  // Records that failed and could not be removed: retrying them each pass would only
  // repeat the same two error lines.
  std::set<std::pair<std::string, std::string>> stuck;
  // Failures outside any record, reported in the previous pass and in this one.
  std::set<std::string> reported_before, reported_now;
  std::function<void(std::string_view)> step_hook;
  // A write failed: the next pass opens a fresh connection.
  bool reopen_needed = false;
  // Rows were stored since the log was last emptied.
  bool log_pending = false;
  bool stored_any = false;

  State(const Settings& s, DatabaseManager& d, std::shared_ptr<spdlog::logger> l)
      : settings(s),
        db(d),
        log(l ? std::move(l) : spdlog::default_logger()),
        appdata(s.appdata),
        journal(appdata),
        band_cache(s.ocr_band_cache_bytes) {}

  void step(std::string_view name) {
    if (step_hook) step_hook(name);
  }

  // A failure outside any one record is logged when it first appears, not again in every
  // pass while it lasts (a missing model folder would otherwise fill the log).
  void outside_error(const std::string& message) {
    if (!reported_before.count(message) && !reported_now.count(message)) log->error("{}", message);
    reported_now.insert(message);
  }

  void load_journal() {
    Expected<void, Failure> loaded = journal.load();
    if (!loaded) log->error("{}", loaded.error().message);
  }

  // --- The database ---

  // Whether row `id` holds this record's archive.
  DbResult<bool> row_exists(std::int64_t id, const std::string& filename) {
    auto stored = db.filename_of(id);
    if (!stored) return Unexpected(stored.error());
    return *stored == filename;
  }

  // The database refused a write or a read the store needs. The reason is most often the
  // file's (read-only, a full disk, a lock held too long): the pass stops, the record stays,
  // and the next pass opens a fresh connection, which sees the file as it is by then.
  Failure store_failure(const DbError& error) {
    reopen_needed = true;
    return {FailureKind::PASS, "[INDEXER] cannot store page records in the archive database: " +
                                   (error.message.empty() ? std::string("unknown error") : error.message) +
                                   "; they are kept for a later pass"};
  }

  // Before each pass: the connection must hold the file that has the database's name now,
  // and after a failed write a fresh connection sees whether the cause has gone.
  void check_database() {
    if (reopen_needed) {
      reopen_needed = false;
      // A failed opening fails this pass's statements, which say why and ask again.
      (void)db.reopen();
      return;
    }
    std::int64_t rows_before = 0;
    const DatabaseFile state = db.reopen_if_changed(&rows_before);
    // Rows that were in the file and are in none now: never a silent fresh start.
    if ((state == DatabaseFile::MISSING || state == DatabaseFile::REPLACED) && rows_before > 0 &&
        db.count_snapshots() == 0)
      log->error("{}",
                 fmt::format("[INDEXER] the archive database {} was deleted while the server ran; its {} "
                             "snapshots are gone and a new, empty database is started",
                             settings.database_path, rows_before));
  }

  // Keeps the main file up to date: after a pass that stored rows the log is copied into it
  // and emptied (retried in later passes while readers hold it), so that the main file alone
  // (a backup's copy, say) holds the whole archive, and the log under the database's name
  // holds nothing that could be laid over a file put in its place.
  void checkpoint_database() {
    if (stored_any) log_pending = true;
    if (log_pending && db.checkpoint(true).has_value()) log_pending = false;
  }

  // --- The journal left by a killed process ---

  // Finishes what a killed process left: runs before any insert of the pass, so the row id
  // an entry waited for can only belong to that entry's record.
  Expected<void, Failure> resolve_journal() {
    bool changed = false;
    auto& entries = journal.entries();
    for (auto it = entries.begin(); it != entries.end();) {
      if (!plain_name(it->day) || !plain_name(it->record)) {
        it = entries.erase(it);
        changed = true;
        continue;
      }
      const RecordRef ref{appdata / it->day, it->day, it->record};
      if (!it->archive.empty()) {
        Expected<void, Failure> removed = remove_if_present(ref.day_dir / temp_archive_name(it->archive));
        if (!removed) return removed;
      }
      if (it->row_id > 0 && !it->stored) {
        auto found = row_exists(it->row_id, it->filename);
        if (!found) {  // the database cannot tell now; ask again next pass
          ++it;
          continue;
        }
        it->stored = *found;
        if (!*found) it->row_id = 0;
        changed = true;
      }
      if (it->stored || !entry_exists(ref.record_path())) {
        // Stored: only the removal was left. Record gone and no row: the record was taken
        // up and failed; its screenshot can never become a page on its own.
        Expected<void, Failure> removed = remove_files(ref);
        if (!removed) {
          outside_error(indexer_line(removed.error().message));
          ++it;
          continue;
        }
        it = entries.erase(it);
        changed = true;
        continue;
      }
      ++it;
    }
    return changed ? journal.save() : Expected<void, Failure>{};
  }

  // --- The steps of one page record ---

  // Looks the record up in the journal: an entry for an older file of the same name goes.
  Expected<TakeUp, Failure> take_up(const RecordRef& ref, const std::string& identity) {
    JournalEntry* entry = journal.find(ref.day, ref.name);
    if (!entry) return TakeUp::FRESH;
    if (entry->identity != identity) {
      journal.drop(ref.day, ref.name);
      Expected<void, Failure> saved = journal.save();
      if (!saved) return Unexpected(saved.error());
      return TakeUp::FRESH;
    }
    // Its row may have been committed before a kill, and the database could not say so
    // yet: leave it until the journal is resolved at the start of a later pass.
    if (entry->row_id > 0 && !entry->stored) return TakeUp::WAITING;
    return entry->stored ? TakeUp::FINISHED : TakeUp::RESUMED;
  }

  // The entry of a record taken up now: its row's `filename` and, with a screenshot, the
  // archive to write (the first free name). A resumed record keeps the entry it had.
  Expected<JournalEntry, Failure> choose_archive(const RecordRef& ref, const std::string& identity,
                                                 const PageRecord& page, const std::string& domain,
                                                 bool has_screenshot, const JournalEntry* resumed) {
    const std::string& id = *page.screenshot_id;
    const auto slash = id.rfind('/');
    Expected<std::string, Failure> stem =
        archive_stem_for(domain, slash == std::string::npos ? id : id.substr(slash + 1));
    if (!stem) return Unexpected(stem.error());
    if (resumed) return *resumed;
    JournalEntry entry{ref.day, ref.name, identity, "", ref.day + "/" + *stem, 0, false};
    if (has_screenshot) {
      const auto target = free_archive_name(ref.day_dir, *stem);
      if (!target)
        return Unexpected(
            Failure{FailureKind::RECORD, "no free archive name for '" + log_excerpt(*stem) + "'"});
      entry.archive = *target;
      entry.filename = ref.day + "/" + target->substr(0, target->size() - 5);
    }
    return entry;
  }

  // Written under a hidden temporary name and renamed, so that the archive's own name never
  // holds a partly written file.
  Expected<void, Failure> write_archive(const std::vector<std::uint8_t>& bytes, const fs::path& day_dir,
                                        const std::string& archive) {
    const fs::path tmp = day_dir / temp_archive_name(archive);
    // A lost archive is made again from its record, which stays until the row is stored: no
    // waiting for the disk.
    FileWriteOptions options;
    options.mode = 0644;
    options.sync = false;
    options.before_rename = [this] { step("archive-temp"); };
    const auto written =
        replace_file(day_dir / archive, tmp,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
    if (!written)
      return Unexpected(
          errno_failure(std::string(written.error().what()) + " " + tmp.string(), written.error().code));
    return {};
  }

  // Stores the record's row with the id the journal names first. False (and the record
  // stays) when the database file was replaced meanwhile: the row went with the old file.
  Expected<bool, Failure> insert_row(JournalEntry& entry, const Snapshot& snapshot,
                                     std::string_view word_parts) {
    const auto row_id = db.next_row_id();
    if (!row_id) return Unexpected(store_failure(row_id.error()));
    entry.row_id = *row_id;
    journal.put(entry);
    if (Expected<void, Failure> saved = journal.save(); !saved) return Unexpected(saved.error());
    step("row-id");
    if (auto inserted = db.insert_snapshot(snapshot, word_parts); !inserted) {
      entry.row_id = 0;
      journal.put(entry);
      if (Expected<void, Failure> saved = journal.save(); !saved) return Unexpected(saved.error());
      return Unexpected(store_failure(inserted.error()));
    }
    // The row counts only if it is in the file that has the database's name now. The
    // record stays, and the journal keeps the row id: a replaced or deleted file took the
    // row with it, but a deleted log is folded into the main file when the connection is
    // checked, and the row is there then. The start of the next pass looks in that file.
    if (db.file_state() != DatabaseFile::CURRENT) return false;
    stored_any = true;
    entry.stored = true;
    journal.put(entry);
    step("insert");
    return true;
  }

  // Removes the page record, then its screenshot.
  Expected<void, Failure> remove_files(const RecordRef& ref, bool with_steps = false) {
    if (Expected<void, Failure> removed = remove_if_present(ref.record_path()); !removed) return removed;
    if (with_steps) step("record-removed");
    if (Expected<void, Failure> removed = remove_if_present(ref.screenshot_path()); !removed) return removed;
    if (with_steps) step("screenshot-removed");
    return {};
  }

  // What a failure does to the record; only a failure of the pass goes further.
  Expected<void, Failure> record_failed(const RecordRef& ref, const Failure& failure) {
    switch (failure.kind) {
      case FailureKind::PASS:
        return Unexpected(failure);
      case FailureKind::KEPT:
        // Logged when it first appears, not again in every pass while it lasts.
        outside_error("[INDEXER] " + ref.day + "/" + ref.name +
                      " is kept for a later pass: " + failure.message);
        return {};
      case FailureKind::RECORD:
        break;
    }
    log->error("{}", "An error occurred while processing file " + ref.name + ": " + failure.message);
    Expected<void, Failure> cleaned = remove_files(ref);
    if (cleaned) {
      JournalEntry* entry = journal.find(ref.day, ref.name);
      if (!entry || !entry->stored) journal.drop(ref.day, ref.name);
      cleaned = journal.save();
    }
    if (!cleaned) {
      log->error("{}", indexer_line(cleaned.error().message));
      if (entry_exists(ref.record_path()))
        if (Expected<DayFile, Failure> file = read_record_file(ref.record_path()))
          stuck.insert({ref.day + "/" + ref.name, file->identity});
    }
    log->error("{}", "Cleaned up dangling resources");
    return {};
  }

  // The screenshot's reading: the one done ahead when it is of this same file, else done now.
  ScreenshotReading screenshot_of(const RecordRef& ref, std::optional<ScreenshotReading>& ahead,
                                  bool with_archive) {
    if (ahead && !ahead->identity.empty()) {
      Expected<DayFile, Failure> now = stat_screenshot(ref.screenshot_path());
      if (now && now->identity == ahead->identity) return std::move(*ahead);
    }
    if (!engine) engine = std::make_unique<LazyOcrEngine>(settings.tessdata_prefix);
    return read_screenshot(*engine, ref.screenshot_path(), with_archive, cache, step_hook);
  }

  // Returns true when the record became a row in this call. The steps: read and parse the
  // record, read its screenshot, choose and write its archive, store its row, remove its
  // files. `ahead` is its screenshot's reading when a worker did it; `pause` is whether the
  // sleeps that hold a lone record to a low load apply.
  Expected<bool, Failure> index_record(const RecordRef& ref, std::optional<ScreenshotReading> ahead,
                                       bool pause) {
    log->debug("{}", "[INDEXER] indexing (ax) .txt files");
    auto failed = [&](const Failure& failure) -> Expected<bool, Failure> {
      Expected<void, Failure> handled = record_failed(ref, failure);
      if (!handled) return Unexpected(handled.error());
      return false;
    };
    Expected<DayFile, Failure> file = read_record_file(ref.record_path());
    if (!file) return failed(file.error());
    if (stuck.count({ref.day + "/" + ref.name, file->identity})) return false;

    Expected<TakeUp, Failure> taken = take_up(ref, file->identity);
    if (!taken) return failed(taken.error());
    if (*taken == TakeUp::WAITING) return false;
    if (*taken == TakeUp::FINISHED) {  // stored earlier; its removal failed
      Expected<void, Failure> removed = remove_files(ref);
      if (!removed) return failed(removed.error());
      journal.drop(ref.day, ref.name);
      if (Expected<void, Failure> saved = journal.save(); !saved) return failed(saved.error());
      return false;
    }

    Expected<PageRecord, Failure> page = parse_page_record(file->bytes);
    if (!page) return failed(page.error());
    const std::string domain = page->url && !page->url->empty() ? parse_domain(*page->url) : std::string();

    // A resumed record whose archive was written before the kill needs none.
    std::optional<JournalEntry> resumed;
    if (*taken == TakeUp::RESUMED) resumed = *journal.find(ref.day, ref.name);
    const bool archive_written =
        resumed && !resumed->archive.empty() && entry_exists(ref.day_dir / resumed->archive);
    ReadScreenshot screenshot;
    const bool has_screenshot = entry_exists(ref.screenshot_path());
    if (has_screenshot) {
      log->debug("{}", "[INDEXER] indexing (OCR) .png files");
      ScreenshotReading reading = screenshot_of(ref, ahead, !archive_written);
      if (!reading.outcome) return failed(reading.outcome.error());
      screenshot = std::move(*reading.outcome);
      if (pause) std::this_thread::sleep_for(settings.file_sleep);
    }

    Expected<JournalEntry, Failure> chosen =
        choose_archive(ref, file->identity, *page, domain, has_screenshot, resumed ? &*resumed : nullptr);
    if (!chosen) return failed(chosen.error());
    JournalEntry entry = std::move(*chosen);

    if (has_screenshot) {
      log->debug("{}", "[INDEXER] archiving (converting) .png files to smaller .webp files");
      if (!entry.archive.empty()) {
        journal.put(entry);
        if (Expected<void, Failure> saved = journal.save(); !saved) return failed(saved.error());
        step("journal");
        if (!entry_exists(ref.day_dir / entry.archive)) {
          if (Expected<void, Failure> written = write_archive(screenshot.webp, ref.day_dir, entry.archive);
              !written)
            return failed(written.error());
          step("archive");
        }
      }
    }
    screenshot.webp = {};

    if (pause) std::this_thread::sleep_for(settings.file_sleep);

    Expected<bool, Failure> stored =
        insert_row(entry,
                   Snapshot{page->timestamp, page->url.value_or(""), domain, entry.filename, page->title,
                            screenshot.ocr_text, page->page_text, page->utc_second},
                   screenshot.ocr_parts.empty() || page->page_parts.empty()
                       ? screenshot.ocr_parts + page->page_parts
                       : screenshot.ocr_parts + " " + page->page_parts);
    if (!stored) return failed(stored.error());
    if (!*stored) return false;

    log->debug("{}", "[INDEXER] cleaning up (removing) files");
    if (Expected<void, Failure> removed = remove_files(ref, true); !removed) return failed(removed.error());
    journal.drop(ref.day, ref.name);
    if (Expected<void, Failure> saved = journal.save(); !saved) return failed(saved.error());
    return true;
  }

  // --- The pass ---

  // The page records of every day folder, in listing order. Day folders are real folders
  // directly below AppData: a symbolic link (to a folder of the user's, say) is no day
  // folder, and its files are neither read nor deleted. A folder is never a page record.
  Expected<std::vector<RecordRef>, Failure> list_records() {
    std::error_code ec;
    std::vector<fs::path> days;
    for (fs::directory_iterator it(appdata, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) days.push_back(it->path());
    }
    if (ec)
      return Unexpected(Failure{FailureKind::PASS, "[INDEXER] cannot list the AppData folder " +
                                                       appdata.string() + ": " + ec.message()});
    std::vector<RecordRef> records;
    for (const fs::path& day_dir : days) {
      std::vector<RecordRef> found;
      for (fs::directory_iterator it(day_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (!name.ends_with(".txt") || it->symlink_status(type_ec).type() == fs::file_type::directory)
          continue;
        found.push_back({day_dir, day_dir.filename().string(), std::move(name)});
      }
      if (ec) {
        outside_error("[INDEXER] cannot list the day folder " + day_dir.string() + ": " + ec.message());
        continue;
      }
      records.insert(records.end(), found.begin(), found.end());
    }
    return records;
  }

  // Indexes the listed records in order; a failure of the pass stops it. When more than
  // one waits, a backlog, their screenshots are read ahead by a worker per core and the
  // sleeps that hold a lone record to a low load are left out, so that the backlog drains
  // at full speed. Everything that changes the AppData folder or the database still happens
  // here, one record after the other in listing order, exactly as for a lone record.
  Expected<int, Failure> index_records(const std::vector<RecordRef>& records) {
    const bool backlog = records.size() > 1;
    const int workers = backlog ? static_cast<int>(std::min<std::size_t>(worker_count(), records.size())) : 1;
    std::optional<ScreenshotReaders> readers;
    if (workers > 1) readers.emplace(settings.tessdata_prefix, workers, cache, step_hook);
    int count = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const RecordRef& ref = records[i];
      std::optional<ScreenshotReading> ahead;
      if (readers) {
        // Each worker is kept one record ahead, no further: readings wait in memory.
        for (; next < records.size() && next <= i + static_cast<std::size_t>(workers); ++next)
          if (entry_exists(records[next].screenshot_path())) readers->add(records[next].screenshot_path());
        ahead = readers->take(ref.screenshot_path());
      }
      // A deletion that ran since the listing may have taken the record away.
      std::lock_guard<std::mutex> writing(archive_write_mutex());
      if (!entry_exists(ref.record_path())) continue;
      // A file changed in the middle of a pass: no more rows into the one that went, and a
      // deleted log is folded at once (new readers cannot read what only it holds).
      if (db.file_state() != DatabaseFile::CURRENT) check_database();
      Expected<bool, Failure> stored = index_record(ref, std::move(ahead), !backlog);
      if (!stored) return Unexpected(stored.error());
      if (*stored) ++count;
    }
    return count;
  }

  int worker_count() const { return settings.index_workers > 0 ? settings.index_workers : available_cores(); }

  int pass() {
    log->debug("{}", "[INDEXER] start indexing loop");
    engine.reset();
    reported_now.clear();
    stored_any = false;
    int count = 0;
    check_database();
    Expected<void, Failure> resolved = resolve_journal();
    Expected<std::vector<RecordRef>, Failure> records =
        resolved ? list_records() : Expected<std::vector<RecordRef>, Failure>(Unexpected(resolved.error()));
    Expected<int, Failure> indexed =
        records ? index_records(*records) : Expected<int, Failure>(Unexpected(records.error()));
    if (indexed)
      count = *indexed;
    else
      outside_error(indexed.error().message);
    engine.reset();
    checkpoint_database();
    const bool was_failing = std::any_of(
        reported_before.begin(), reported_before.end(),
        [](const std::string& m) { return m.starts_with("[INDEXER] cannot store page records"); });
    if (was_failing && stored_any)
      log->info("{}", "[INDEXER] the archive database stores page records again");
    reported_before = std::move(reported_now);
    if (count > 0) log->info("{}", "[INDEXER] indexed this many new files: " + std::to_string(count));
    return count;
  }
};

Indexer::Indexer(const Settings& settings, DatabaseManager& db, std::shared_ptr<spdlog::logger> log)
    : state_(std::make_unique<State>(settings, db, std::move(log))) {
  state_->load_journal();
}

Indexer::~Indexer() = default;

void Indexer::set_step_hook(std::function<void(std::string_view step)> hook) {
  state_->step_hook = std::move(hook);
}

int Indexer::run_pass() {
  // Nothing of the steps throws; only the allocator can, and then the next pass tries again.
  try {
    return state_->pass();
  } catch (const std::exception& e) {
    state_->log->error("{}", std::string("[INDEXER] ") + e.what());
    return 0;
  }
}

void indexer(const Settings& settings, const std::atomic<bool>* stop) {
  // Nothing may escape this thread: an exception here would end the whole server.
  try {
    auto log = spdlog::default_logger();
    log->info("{}", "indexer thread started");
    DatabaseManager db(settings.database_path, log);
    Indexer ix(settings, db, log);
    while (!(stop && stop->load())) {
      ix.run_pass();
      std::this_thread::sleep_for(settings.loop_sleep);
    }
  } catch (const std::exception& e) {
    spdlog::error("{}", std::string("[INDEXER] the indexer thread stopped: ") + e.what());
  } catch (...) {
    spdlog::error("{}", "[INDEXER] the indexer thread stopped");
  }
}

}  // namespace lumaret::server

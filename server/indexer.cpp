#include "indexer.h"

#include <fcntl.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive_lock.h"
#include "database.h"
#include "image.h"
#include "ocr.h"
#include "utils.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view JOURNAL_NAME = ".indexer-journal";
// A page record holds at most the writer's word limit of page text; anything far larger
// is not a page record and is refused before it is read into memory.
constexpr std::uintmax_t MAX_RECORD_BYTES = 64ull * 1024 * 1024;

// File names longer than this are refused by the file systems the archive lives on.
constexpr std::size_t NAME_LIMIT = 255;
// An archive's stem leaves room for the "_dedup" suffix with a number, ".webp", and the
// temporary name's "." and ".part".
constexpr std::size_t ARCHIVE_STEM_LIMIT = NAME_LIMIT - 1 - std::string_view("_dedup9999.webp.part").size();
constexpr int MAX_DEDUP = 9999;

// A failure that is not the record's fault: the OCR engine cannot be created (the model
// folder is missing), the disk is full, the journal cannot be written, the database cannot
// be written. The pass stops and the record stays untouched for the next pass.
struct PassFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of this one record's files that is not its content's fault (no permission to
// read its screenshot, say): the record is kept for a later pass, and the pass goes on.
struct RecordKept : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Errors that say something about the machine (the disk, the process's limits), not about
// the record: every later record would meet them too.
bool is_machine_errno(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO || err == EMFILE || err == ENFILE ||
         err == ENOMEM;
}

// Errors of one file's access that can pass when the user mends the file.
bool is_access_errno(int err) { return err == EACCES || err == EPERM || err == ENAMETOOLONG; }

// The error to throw for a failed system call: only what can be the record's content
// becomes an error that removes the record.
[[noreturn]] void throw_errno(const std::string& what, int err) {
  const std::string message = what + ": " + std::strerror(err);
  if (is_machine_errno(err)) throw PassFailure("[INDEXER] " + message);
  if (is_access_errno(err)) throw RecordKept(message);
  throw std::runtime_error(message);
}

// Present as a directory entry, whatever it is (a dangling symbolic link included).
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Removes the directory entry itself: a symbolic link goes, never what it points at.
void remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return;
  throw_errno("cannot remove " + path.string(), errno);
}

struct RecordFile {
  std::string bytes;
  std::string identity;  // inode, size and modification time: tells a new record from an old one
};

// Opens a file of a day folder for reading: without blocking, so that a FIFO named like a
// page record cannot hang the indexer, and never through a symbolic link, which could lead
// out of the AppData folder.
int open_day_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) return fd;
  if (errno == ELOOP) throw std::runtime_error(path.string() + " is a symbolic link");
  throw_errno("cannot open " + path.string(), errno);
}

RecordFile read_record_file(const fs::path& path) {
  int fd = open_day_file(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("cannot read " + path.string(), errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_RECORD_BYTES)
    throw std::runtime_error("page record of " + std::to_string(st.st_size) + " bytes exceeds the limit of " +
                             std::to_string(MAX_RECORD_BYTES) + " bytes");
  RecordFile out;
  out.identity = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read " + path.string(), errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

// Drops every byte sequence that is not valid UTF-8.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const int32_t length = static_cast<int32_t>(in.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0) out.append(in.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string_view strip(std::string_view line) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  int32_t begin = 0, end = static_cast<int32_t>(line.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return line.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Lines end at LF, CR LF or CR; a break at the very end opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

struct PageRecord {
  std::optional<std::string> url, screenshot_id, timestamp, title;
  std::string page_text;
};

PageRecord parse_page_record(std::string_view bytes) {
  const std::string text = valid_utf8(bytes);
  const auto lines = split_lines(text);
  if (lines.size() < 2) throw std::runtime_error("the page record has no screenshot id (fewer than two lines)");
  PageRecord record;
  record.url = std::string(strip(lines[0]));
  record.screenshot_id = std::string(strip(lines[1]));
  if (lines.size() > 2) {
    const std::string_view iso = strip(lines[2]);
    record.timestamp = iso_to_local_timestamp(iso);
    if (!record.timestamp) throw std::runtime_error("invalid archive timestamp '" + log_excerpt(iso) + "'");
  }
  if (lines.size() > 3) record.title = std::string(strip(lines[3]));
  for (std::size_t i = 4; i < lines.size(); ++i) {
    record.page_text += normalize_text(strip(lines[i]));
    record.page_text += ' ';
  }
  return record;
}

// One record the indexer has taken up and not yet finished: enough to finish it after a kill.
struct JournalEntry {
  std::string day;       // day folder name
  std::string record;    // page record file name
  std::string identity;  // of the page record when it was taken up
  std::string archive;   // archive file name chosen in the day folder; empty: none to write
  std::string filename;  // the row's `filename`
  std::int64_t row_id = 0;  // the id its row gets when the insert commits; 0: no insert under way
  bool stored = false;      // the row is known to be committed
};

constexpr std::size_t JOURNAL_FIELDS = 7;

std::string temp_archive_name(const std::string& archive) { return "." + archive + ".part"; }

// A stable 64-bit hash (FNV-1a), so that a shortened name is the same in every run.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// "<domain>.<tail>", the archive's name without ".webp". A domain too long for a file name is
// cut to its beginning and "~" with a hash of the whole domain: still recognisable, still
// distinct from other domains; the row keeps the whole domain.
std::string archive_stem_for(const std::string& domain, const std::string& tail) {
  const std::string host = domain.empty() ? "not-specified" : domain;
  if (host.size() + 1 + tail.size() <= ARCHIVE_STEM_LIMIT) return host + "." + tail;
  constexpr std::size_t HASH_PART = 17;  // "~" and 16 hexadecimal digits
  constexpr std::size_t MIN_KEPT = 16;
  if (tail.size() + 1 + HASH_PART + MIN_KEPT > ARCHIVE_STEM_LIMIT)
    throw std::runtime_error("the screenshot id '" + log_excerpt(tail) + "' is too long for a file name");
  std::size_t keep = ARCHIVE_STEM_LIMIT - tail.size() - 1 - HASH_PART;
  while (keep > 0 && (static_cast<unsigned char>(host[keep]) & 0xC0) == 0x80) --keep;
  return host.substr(0, keep) + fmt::format("~{:016x}", name_hash(host)) + "." + tail;
}

// The archive a new record writes: the plain name, else "_dedup", else "_dedup2" and on, so
// that each row names an archive of its own screenshot. The first two are the names that
// archives have always had.
std::optional<std::string> free_archive_name(const fs::path& day_dir, const std::string& stem) {
  for (int n = 0; n <= MAX_DEDUP; ++n) {
    const std::string name =
        stem + (n == 0 ? "" : n == 1 ? "_dedup" : "_dedup" + std::to_string(n)) + ".webp";
    if (!entry_exists(day_dir / name) && !entry_exists(day_dir / temp_archive_name(name))) return name;
  }
  return std::nullopt;
}

// A day folder name read back from the journal: one plain name, no way out of AppData.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The page stem: the record's name without ".txt".
std::string stem_of(const std::string& record_name) { return record_name.substr(0, record_name.size() - 4); }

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
  std::unique_ptr<tesseract::TessBaseAPI> engine;  // created at the pass's first screenshot
  std::vector<JournalEntry> journal;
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

  void step(std::string_view name) {
    if (step_hook) step_hook(name);
  }

  State(const Settings& s, DatabaseManager& d, std::shared_ptr<spdlog::logger> l)
      : settings(s), db(d), log(l ? std::move(l) : spdlog::default_logger()), appdata(s.appdata) {}

  fs::path journal_path() const { return appdata / JOURNAL_NAME; }

  void load_journal() {
    std::ifstream in(journal_path(), std::ios::binary);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string data = buffer.str();
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] != '\0') continue;
      fields.emplace_back(data, start, i - start);
      start = i + 1;
    }
    if (start != data.size() || fields.size() % JOURNAL_FIELDS != 0) {
      log->error("{}", "[INDEXER] ignoring an unreadable journal " + journal_path().string());
      return;
    }
    for (std::size_t i = 0; i < fields.size(); i += JOURNAL_FIELDS) {
      JournalEntry e{fields[i], fields[i + 1], fields[i + 2], fields[i + 3], fields[i + 4], 0, false};
      try {
        e.row_id = std::stoll(fields[i + 5]);
      } catch (const std::exception&) {
        e.row_id = 0;
      }
      e.stored = fields[i + 6] == "1";
      journal.push_back(std::move(e));
    }
  }

  // Written whole under a temporary name and renamed, so a kill leaves the old or the new one.
  void save_journal() {
    try {
      write_journal();
    } catch (const std::exception& e) {
      throw PassFailure(std::string("[INDEXER] cannot write the journal: ") + e.what());
    }
  }

  void write_journal() {
    if (journal.empty()) {
      remove_if_present(journal_path());
      return;
    }
    std::string data;
    for (const auto& e : journal) {
      for (const std::string* f : {&e.day, &e.record, &e.identity, &e.archive, &e.filename}) {
        data += *f;
        data += '\0';
      }
      data += std::to_string(e.row_id);
      data += '\0';
      data += e.stored ? "1" : "0";
      data += '\0';
    }
    const fs::path tmp = appdata / (std::string(JOURNAL_NAME) + ".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, journal_path());
  }

  JournalEntry* find_entry(const std::string& day, const std::string& record) {
    for (auto& e : journal)
      if (e.day == day && e.record == record) return &e;
    return nullptr;
  }

  void drop_entry(const std::string& day, const std::string& record) {
    std::erase_if(journal, [&](const JournalEntry& e) { return e.day == day && e.record == record; });
  }

  // A failure outside any one record is logged when it first appears, not again in every
  // pass while it lasts (a missing model folder would otherwise fill the log).
  void outside_error(const std::string& message) {
    if (!reported_before.count(message) && !reported_now.count(message)) log->error("{}", message);
    reported_now.insert(message);
  }

  tesseract::TessBaseAPI& ocr_engine() {
    if (!engine) {
      try {
        engine = create_ocr_engine(settings.tessdata_prefix);
      } catch (const std::exception& e) {
        throw PassFailure(std::string("[INDEXER] cannot create the OCR engine: ") + e.what());
      }
    }
    return *engine;
  }

  std::optional<std::int64_t> next_row_id() {
    auto outcome = db.execute_query(
        "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'snapshots'), 0), "
        "COALESCE((SELECT MAX(id) FROM snapshots), 0)) + 1");
    if (!outcome) return std::nullopt;
    const auto* rows = std::get_if<Rows>(&*outcome);
    if (!rows || rows->size() != 1) return std::nullopt;
    const auto* id = std::get_if<std::int64_t>(&(*rows)[0][0]);
    if (!id) return std::nullopt;
    return *id;
  }

  std::optional<bool> row_exists(std::int64_t id, const std::string& filename) {
    auto outcome = db.execute_query("SELECT filename FROM snapshots WHERE id = ?", {DbValue{id}});
    if (!outcome) return std::nullopt;
    const auto* rows = std::get_if<Rows>(&*outcome);
    if (!rows) return std::nullopt;
    if (rows->empty()) return false;
    const auto* stored = std::get_if<std::string>(&(*rows)[0][0]);
    return stored && *stored == filename;
  }

  // Finishes what a killed process left: runs before any insert of the pass, so the row id
  // an entry waited for can only belong to that entry's record.
  void resolve_journal() {
    bool changed = false;
    for (auto it = journal.begin(); it != journal.end();) {
      if (!plain_name(it->day) || !plain_name(it->record)) {
        it = journal.erase(it);
        changed = true;
        continue;
      }
      const fs::path day = appdata / it->day;
      const fs::path record = day / it->record;
      const fs::path screenshot = day / (stem_of(it->record) + ".png");
      if (!it->archive.empty()) remove_if_present(day / temp_archive_name(it->archive));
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
      if (it->stored || !entry_exists(record)) {
        // Stored: only the removal was left. Record gone and no row: the record was taken
        // up and failed; its screenshot can never become a page on its own.
        try {
          remove_if_present(record);
          remove_if_present(screenshot);
        } catch (const std::exception& e) {
          outside_error(std::string("[INDEXER] ") + e.what());
          ++it;
          continue;
        }
        it = journal.erase(it);
        changed = true;
        continue;
      }
      ++it;
    }
    if (changed) save_journal();
  }

  // Returns true when the record became a row in this call. The steps: read and parse the
  // record, recognise its screenshot, write its archive, store its row, remove its files.
  bool process_record(const fs::path& day_dir, const std::string& day, const std::string& name) {
    const std::string stem = stem_of(name);
    const fs::path record_path = day_dir / name;
    const fs::path screenshot_path = day_dir / (stem + ".png");
    log->debug("{}", "[INDEXER] indexing (ax) .txt files");
    try {
      RecordFile file = read_record_file(record_path);
      if (stuck.count({day + "/" + name, file.identity})) return false;

      JournalEntry* resumed = find_entry(day, name);
      if (resumed && resumed->identity != file.identity) {
        drop_entry(day, name);
        save_journal();
        resumed = nullptr;
      }
      // Its row may have been committed before a kill, and the database could not say so
      // yet: leave it until the journal is resolved at the start of a later pass.
      if (resumed && resumed->row_id > 0 && !resumed->stored) return false;
      if (resumed && resumed->stored) {  // stored earlier; its removal failed
        remove_if_present(record_path);
        remove_if_present(screenshot_path);
        drop_entry(day, name);
        save_journal();
        return false;
      }

      const PageRecord page = parse_page_record(file.bytes);
      const std::string domain = page.url && !page.url->empty() ? parse_domain(*page.url) : std::string();

      std::string ocr_text;
      Image image;
      std::uintmax_t screenshot_size = 0;
      const bool has_screenshot = entry_exists(screenshot_path);
      if (has_screenshot) {
        log->debug("{}", "[INDEXER] indexing (OCR) .png files");
        screenshot_size = readable_size(screenshot_path);
        image = decode_png(screenshot_path);
        ocr_text = normalize_text(recognize_text(ocr_engine(), image));
        // Recognition frees tens of megabytes that the allocator would otherwise keep; giving
        // them back before the WebP encoder allocates keeps the server's peak memory down.
        malloc_trim(0);
        std::this_thread::sleep_for(settings.file_sleep);
      }

      const std::string& id = *page.screenshot_id;
      const auto slash = id.rfind('/');
      const std::string tail = slash == std::string::npos ? id : id.substr(slash + 1);
      const std::string archive_stem = archive_stem_for(domain, tail);
      // One name inside the day folder, whatever the address and the id hold.
      if (archive_stem.find('/') != std::string::npos || archive_stem.find('\0') != std::string::npos)
        throw std::runtime_error("unsafe archive name '" + log_excerpt(archive_stem) + "'");

      JournalEntry entry;
      if (resumed) {
        entry = *resumed;
      } else {
        entry = JournalEntry{day, name, file.identity, "", day + "/" + archive_stem, 0, false};
        if (has_screenshot) {
          const auto target = free_archive_name(day_dir, archive_stem);
          if (!target) throw std::runtime_error("no free archive name for '" + log_excerpt(archive_stem) + "'");
          entry.archive = *target;
          entry.filename = day + "/" + target->substr(0, target->size() - 5);
        }
      }

      auto record_entry = [&] {
        if (JournalEntry* e = find_entry(day, name))
          *e = entry;
        else
          journal.push_back(entry);
        save_journal();
      };

      if (has_screenshot) {
        log->debug("{}", "[INDEXER] archiving (converting) .png files to smaller .webp files");
        if (!entry.archive.empty()) {
          record_entry();
          step("journal");
          const fs::path target = day_dir / entry.archive;
          if (!entry_exists(target)) {
            write_archive(std::move(image), screenshot_size, day_dir, entry.archive);
            step("archive");
          }
        }
      }
      image = Image{};
      malloc_trim(0);

      std::this_thread::sleep_for(settings.file_sleep);

      const auto row_id = next_row_id();
      if (!row_id) store_failure();
      entry.row_id = *row_id;
      record_entry();
      step("row-id");
      Snapshot snapshot{page.timestamp, page.url.value_or(""), domain, entry.filename, page.title, ocr_text,
                        page.page_text};
      if (!db.insert_snapshot(snapshot)) {
        entry.row_id = 0;
        record_entry();
        store_failure();
      }
      // The row counts only if it is in the file that has the database's name now. The
      // record stays, and the journal keeps the row id: a replaced or deleted file took the
      // row with it, but a deleted log is folded into the main file when the connection is
      // checked, and the row is there then. The start of the next pass looks in that file.
      if (db.file_state() != DatabaseFile::CURRENT) return false;
      stored_any = true;
      entry.stored = true;
      if (JournalEntry* e = find_entry(day, name)) *e = entry;
      step("insert");

      log->debug("{}", "[INDEXER] cleaning up (removing) files");
      remove_if_present(record_path);
      step("record-removed");
      remove_if_present(screenshot_path);
      step("screenshot-removed");
      drop_entry(day, name);
      save_journal();
      return true;
    } catch (const PassFailure&) {
      throw;
    } catch (const RecordKept& e) {
      // Logged when it first appears, not again in every pass while it lasts.
      outside_error("[INDEXER] " + day + "/" + name + " is kept for a later pass: " + e.what());
      return false;
    } catch (const std::exception& e) {
      log->error("{}", "An error occurred while processing file " + name + ": " + e.what());
      try {
        remove_if_present(record_path);
        remove_if_present(screenshot_path);
        JournalEntry* entry = find_entry(day, name);
        if (!entry || !entry->stored) drop_entry(day, name);
        save_journal();
      } catch (const std::exception& again) {
        log->error("{}", std::string("[INDEXER] ") + again.what());
        if (entry_exists(record_path)) {
          try {
            stuck.insert({day + "/" + name, read_record_file(record_path).identity});
          } catch (const std::exception&) {
          }
        }
      }
      log->error("{}", "Cleaned up dangling resources");
      return false;
    }
  }

  // The database refused a write or a read the store needs. The reason is most often the
  // file's (read-only, a full disk, a lock held too long): the pass stops, the record stays,
  // and the next pass opens a fresh connection, which sees the file as it is by then.
  [[noreturn]] void store_failure() {
    reopen_needed = true;
    throw PassFailure("[INDEXER] cannot store page records in the archive database: " +
                      (db.last_error().empty() ? std::string("unknown error") : db.last_error()) +
                      "; they are kept for a later pass");
  }

  // The screenshot's size, checked to be readable by the indexer first: a screenshot that
  // cannot be opened for a reason of the machine or of its permissions keeps its record.
  static std::uintmax_t readable_size(const fs::path& path) {
    int fd = open_day_file(path);
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw_errno("cannot read " + path.string(), err);
    return static_cast<std::uintmax_t>(st.st_size);
  }

  void write_archive(Image&& image, std::uintmax_t screenshot_size, const fs::path& day_dir,
                     const std::string& archive) {
    const auto bytes = encode_archive_webp(std::move(image), is_big_file(screenshot_size),
                                           static_cast<float>(webp_quality(screenshot_size)));
    // Written under a hidden temporary name and renamed, so that the archive's own name
    // never holds a partly written file.
    const fs::path tmp = day_dir / temp_archive_name(archive);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw_errno("cannot create " + tmp.string(), errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw_errno("cannot write " + tmp.string(), err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw_errno("cannot write " + tmp.string(), err);
    }
    step("archive-temp");
    if (::rename(tmp.c_str(), (day_dir / archive).c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw_errno("cannot rename " + tmp.string(), err);
    }
  }

  // Before each pass: the connection must hold the file that has the database's name now,
  // and after a failed write a fresh connection sees whether the cause has gone.
  void check_database() {
    if (reopen_needed) {
      reopen_needed = false;
      db.reopen();
    } else {
      std::int64_t rows_before = 0;
      const DatabaseFile state = db.reopen_if_changed(&rows_before);
      // Rows that were in the file and are in none now: never a silent fresh start.
      if ((state == DatabaseFile::MISSING || state == DatabaseFile::REPLACED) && rows_before > 0) {
        std::int64_t rows_now = -1;
        try {
          rows_now = db.count_snapshots();
        } catch (const DatabaseError&) {
        }
        if (rows_now == 0)
          log->error("{}", fmt::format("[INDEXER] the archive database {} was deleted while the server ran; its {} "
                                       "snapshots are gone and a new, empty database is started",
                                       settings.database_path, rows_before));
      }
    }
  }

  // Keeps the main file up to date: after a pass that stored rows the log is copied into it
  // and emptied (retried in later passes while readers hold it), so that the main file alone
  // (a backup's copy, say) holds the whole archive, and the log under the database's name
  // holds nothing that could be laid over a file put in its place.
  void checkpoint_database() {
    if (stored_any) log_pending = true;
    if (log_pending && db.checkpoint(true)) log_pending = false;
  }

  // The day folders: real folders directly below AppData. A symbolic link (to a folder of
  // the user's, say) is no day folder: its files are neither read nor deleted.
  std::vector<fs::path> day_folders() {
    std::error_code ec;
    std::vector<fs::path> days;
    for (fs::directory_iterator it(appdata, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) days.push_back(it->path());
    }
    if (ec) throw std::runtime_error("[INDEXER] cannot list the AppData folder " + appdata.string() + ": " +
                                     ec.message());
    return days;
  }

  int pass() {
    log->debug("{}", "[INDEXER] start indexing loop");
    engine.reset();
    reported_now.clear();
    stored_any = false;
    int count = 0;
    try {
      check_database();
      resolve_journal();
      std::error_code ec;
      for (const fs::path& day_dir : day_folders()) {
        std::vector<std::string> names;
        for (fs::directory_iterator it(day_dir, ec), end; !ec && it != end; it.increment(ec))
          names.push_back(it->path().filename().string());
        if (ec) {
          outside_error("[INDEXER] cannot list the day folder " + day_dir.string() + ": " + ec.message());
          continue;
        }
        const std::string day = day_dir.filename().string();
        for (const std::string& name : names) {
          if (!name.ends_with(".txt")) continue;
          std::error_code type_ec;
          const auto status = fs::symlink_status(day_dir / name, type_ec);
          // Folders are never page records; an entry that vanished since the listing is skipped.
          if (status.type() == fs::file_type::directory) continue;
          // A deletion that ran since the listing may have taken the record away.
          std::lock_guard<std::mutex> writing(archive_write_mutex());
          if (!entry_exists(day_dir / name)) continue;
          // A file changed in the middle of a pass: no more rows into the one that went, and a
          // deleted log is folded at once (new readers cannot read what only it holds).
          if (db.file_state() != DatabaseFile::CURRENT) check_database();
          if (process_record(day_dir, day, name)) ++count;
        }
      }
    } catch (const PassFailure& e) {
      outside_error(e.what());
    } catch (const std::exception& e) {
      outside_error(e.what());
    }
    checkpoint_database();
    const bool was_failing = std::any_of(reported_before.begin(), reported_before.end(), [](const std::string& m) {
      return m.starts_with("[INDEXER] cannot store page records");
    });
    if (was_failing && stored_any) log->info("{}", "[INDEXER] the archive database stores page records again");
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

void Indexer::set_step_hook(std::function<void(std::string_view step)> hook) { state_->step_hook = std::move(hook); }

int Indexer::run_pass() {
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

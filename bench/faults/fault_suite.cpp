// The fault-injection suite: each fault the archive must survive, against the real `server`
// program on a temporary AppData folder that is fed page records and screenshots while the
// fault happens. Per fault it reports the records fed in, the rows of the database file that
// is there afterwards (and after a restart), the records still waiting in AppData, the files
// touched outside AppData, and how GET / and a search were answered meanwhile; then one table
// with a PASS/FAIL judgement per fault against the guarantees: no record lost without a row,
// no file outside AppData touched, the server answers.
//   fault_suite [--only NAME[,NAME...]] [--keep] [--list]
// The server serves port 5000: the suite holds /tmp/lumaret-port5000.lock while one runs.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "clients.h"
#include "fixtures.h"
#include "screenshots.h"

using namespace lumaret::server;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using faults::Clock;

namespace {

constexpr int PORT = 5000;
constexpr const char* DAY = "20240501";
// In every record's page text; the probes search for it.
constexpr const char* WORD = "harbour";

// The server under test: this tree's, or the one LUMARET_FAULT_SERVER names (an older
// build, for figures side by side).
const char* server_executable() {
  const char* other = std::getenv("LUMARET_FAULT_SERVER");
  return other && *other ? other : SERVER_EXECUTABLE;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a whole file with plain system calls, so that a full disk shows as a failure here
// and not later in a stream's buffer. Nothing is left behind on failure.
bool write_whole(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool is_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Everybody who binds 127.0.0.1:5000 on this machine holds this lock while using it.
class PortLock {
 public:
  PortLock() : fd_(::open("/tmp/lumaret-port5000.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_;
};

// ---- what is fed in ----------------------------------------------------------------------

struct Shots {
  std::string page;   // a text-heavy page at 1440x900
  std::string small;  // one short line of text
};

enum class Shot { NONE, SMALL, PAGE };

struct Fed {
  std::string url, stem;
  fs::path record;
};

// Drops records as the capture does: the screenshot first, then the record under a name the
// indexer ignores, renamed when complete.
class Feeder {
 public:
  Feeder(fs::path day, std::string tag, const Shots& shots)
      : day_(std::move(day)), tag_(std::move(tag)), shots_(shots) {}

  // False, with nothing left behind, when the file system refuses the files.
  bool add(Shot shot) {
    const int n = static_cast<int>(fed.size()) + refused_ + 1;
    char stem[32];
    std::snprintf(stem, sizeof stem, "2024-05-01T10:%02d:%02dZ", n / 60, n % 60);
    const std::string url = "https://" + tag_ + "-" + std::to_string(n) + ".example/page";
    const fs::path png = day_ / (std::string(stem) + ".png"), txt = day_ / (std::string(stem) + ".txt");
    if (shot != Shot::NONE && !write_whole(png, shot == Shot::PAGE ? shots_.page : shots_.small)) {
      ++refused_;
      return false;
    }
    const std::string record = fixtures::page_record(
        url, std::string(DAY) + "/" + stem, stem, "Fault " + tag_ + " page " + std::to_string(n),
        std::string(WORD) + " page text of record " + std::to_string(n) + " fed by the fault suite");
    const fs::path part = fs::path(txt).concat(".part");
    if (!write_whole(part, record) || ::rename(part.c_str(), txt.c_str()) != 0) {
      ::unlink(part.c_str());
      ::unlink(png.c_str());
      ++refused_;
      return false;
    }
    fed.push_back({url, stem, txt});
    return true;
  }
  void add_batch(const std::vector<Shot>& shots) {
    for (Shot s : shots) add(s);
  }

  int waiting() const {
    int n = 0;
    for (const Fed& f : fed) n += is_entry(f.record);
    return n;
  }
  int refused() const { return refused_; }
  std::vector<Fed> fed;

 private:
  fs::path day_;
  std::string tag_;
  const Shots& shots_;
  int refused_ = 0;
};

// ---- the database file -------------------------------------------------------------------

struct DbView {
  bool present = false;
  std::string error;
  std::set<std::string> urls;
  long long rows = 0;
};

// Read-only, with the server stopped or still running.
DbView read_database(const fs::path& file) {
  DbView view;
  if (!is_entry(file)) return view;
  view.present = true;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    view.error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return view;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT url FROM snapshots", -1, &stmt, nullptr) == SQLITE_OK) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++view.rows;
      if (auto* t = sqlite3_column_text(stmt, 0)) view.urls.insert(reinterpret_cast<const char*>(t));
    }
    if (rc != SQLITE_DONE) view.error = sqlite3_errmsg(db);
  } else {
    view.error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return view;
}

// ---- the server --------------------------------------------------------------------------

// Root passes every file mode check: without these capabilities a server run as root meets a
// read-only file as any user does.
void drop_file_mode_overrides() {
  const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  for (int cap : caps) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (int cap : caps) {
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  ::syscall(SYS_capset, &header, data);
}

class ServerRun {
 public:
  ServerRun(const fs::path& appdata, const fs::path& output) {
    if (const int taken = faults::connect_loopback(PORT); taken >= 0) {
      ::close(taken);
      problem_ = "another program serves port 5000 (it does not hold /tmp/lumaret-port5000.lock)";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (::geteuid() == 0) drop_file_mode_overrides();
      const std::string arg = "--appdata=" + appdata.string();
      ::execl(server_executable(), server_executable(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once GET / answers; a server that ended is no server.
    const bool up = eventually(
        [&] {
          if (ended()) return true;
          int status = 0;
          return faults::timed_get(PORT, "/", 2s, &status).has_value();
        },
        60s);
    if (ended())
      problem_ = "the server ended at start-up (" + output.string() + ")";
    else if (!up)
      problem_ = "the server did not answer within 60 s of its start";
  }
  ~ServerRun() { stop(); }
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  // Empty when the server answers.
  const std::string& problem() const { return problem_; }

  // The server has no orderly shutdown: it is killed, as a logout or a crash ends it.
  void stop() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }

 private:
  bool ended() {
    if (pid_ <= 0) return true;
    if (reaped_) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string problem_;
};

// ---- the server's answers during a fault --------------------------------------------------

struct Answers {
  int asked = 0, answered = 0, errors = 0;  // errors: answers with status 500 or more
  double median = 0, worst = 0;

  bool all_good() const { return asked > 0 && answered == asked && errors == 0; }
  std::string text() const {
    std::ostringstream out;
    out << answered << "/" << asked;
    if (errors) out << " (" << errors << " 5xx)";
    if (answered) out << " " << std::fixed << std::setprecision(0) << median << "/" << worst << " ms";
    return out.str();
  }
};

Answers summarise(int asked, int errors, std::vector<double> times) {
  Answers a;
  a.asked = asked;
  a.errors = errors;
  a.answered = static_cast<int>(times.size());
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    a.median = times[times.size() / 2];
    a.worst = times.back();
  }
  return a;
}

// GET / and a search, each on a fresh connection, about four times a second each, from its
// start until stopped.
class Prober {
 public:
  Prober() {
    thread_ = std::thread([this] {
      const std::string search =
          std::string("/api/search?query=") + WORD + "&range=any&screenshot-ocr=on&page-source=on";
      while (!stop_) {
        probe("/", root_);
        probe(search, search_);
        for (int i = 0; i < 25 && !stop_; ++i) std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Prober() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Answers root() {
    std::lock_guard<std::mutex> lock(mutex_);
    return summarise(root_.asked, root_.errors, root_.times);
  }
  Answers search() {
    std::lock_guard<std::mutex> lock(mutex_);
    return summarise(search_.asked, search_.errors, search_.times);
  }

 private:
  struct Tally {
    int asked = 0, errors = 0;
    std::vector<double> times;
  };
  void probe(const std::string& path, Tally& tally) {
    int status = 0;
    const auto ms = faults::timed_get(PORT, path, 5s, &status);
    std::lock_guard<std::mutex> lock(mutex_);
    ++tally.asked;
    if (ms) {
      tally.times.push_back(*ms);
      if (status >= 500) ++tally.errors;
    }
  }
  std::mutex mutex_;
  Tally root_, search_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- one fault's run ---------------------------------------------------------------------

// A temporary folder with AppData and, beside it, a folder of the user's that must never be
// touched.
struct Scene {
  fs::path dir, appdata, day, user;
  const Shots* shots = nullptr;
  fs::path database() const { return appdata / "lumaret.sqlite"; }
  fs::path output() const { return dir / "server-output.txt"; }
};

struct Result {
  explicit Result(std::string name_ = {}, std::string skipped_ = {})
      : name(std::move(name_)), skipped(std::move(skipped_)) {}
  std::string name;
  std::string skipped;  // why the fault could not be made here
  int in = 0;
  long long rows_after = -1, rows_restart = -1;  // -1: no database file
  int waiting = 0, lost = 0, gone = 0, outside = 0;
  Answers root, search;
  std::vector<std::string> failures;  // the fault's own guarantees that did not hold
  std::vector<std::string> notes;

  bool pass() const {
    return skipped.empty() && lost == 0 && outside == 0 && waiting == 0 && failures.empty() &&
           root.all_good() && search.all_good();
  }
};

// Size, modes and contents of every entry below a folder, links not followed.
std::map<std::string, std::string> fingerprint(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string print = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) print += ":" + std::to_string(std::hash<std::string>{}(read_bytes(it->path())));
    out[fs::relative(it->path(), folder).string()] = print;
  }
  return out;
}

int differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  int n = 0;
  for (const auto& [name, print] : a) n += !b.count(name) || b.at(name) != print;
  for (const auto& [name, print] : b) n += !a.count(name);
  return n;
}

std::string server_log(const Scene& s) {
  return read_bytes(s.appdata / "server.1.log") + read_bytes(s.appdata / "server.log");
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

Scene make_scene(const fs::path& root, const std::string& name, const Shots& shots) {
  Scene s;
  s.dir = root / name;
  s.appdata = s.dir / "AppData";
  s.day = s.appdata / DAY;
  s.user = s.dir / "user";
  s.shots = &shots;
  fs::create_directories(s.day);
  fs::create_directories(s.user / "notes");
  write_whole(s.user / "notes" / "todo.txt", "call the harbour master\n");
  write_whole(s.user / "notes" / "sketch.png", shots.small);
  return s;
}

// After the fault: waits until the records are taken up, stops the server and reads the
// database file that is there; then a restart takes up what is left, and the file is read
// again. `gone` holds the addresses whose rows went with a file the user removed.
void finish(const Scene& s, std::unique_ptr<ServerRun>& server, Prober& prober, const Feeder& feed,
            const std::set<std::string>& gone, const std::map<std::string, std::string>& user_before,
            Result& r) {
  eventually([&] { return feed.waiting() == 0; }, 90s);
  prober.stop();
  r.root = prober.root();
  r.search = prober.search();
  server.reset();
  const DbView after = read_database(s.database());
  r.rows_after = after.present ? after.rows : -1;
  if (!after.error.empty())
    r.failures.push_back("the database file afterwards cannot be read: " + after.error);
  {
    ServerRun again(s.appdata, s.output());
    if (!again.problem().empty())
      r.failures.push_back("after a restart: " + again.problem());
    else
      eventually([&] { return feed.waiting() == 0; }, 60s);
  }
  const DbView last = read_database(s.database());
  r.rows_restart = last.present ? last.rows : -1;
  if (!last.error.empty())
    r.failures.push_back("the database file after a restart cannot be read: " + last.error);
  r.in = static_cast<int>(feed.fed.size());
  for (const Fed& f : feed.fed) {
    if (last.urls.count(f.url)) continue;
    if (is_entry(f.record))
      ++r.waiting;
    else if (gone.count(f.url))
      ++r.gone;
    else
      ++r.lost;
  }
  r.outside = differences(user_before, fingerprint(s.user));
}

// The common start: a server on the scene and a first batch taken up into the archive.
bool start(const Scene& s, std::unique_ptr<ServerRun>& server, Feeder& feed, Result& r) {
  server = std::make_unique<ServerRun>(s.appdata, s.output());
  if (!server->problem().empty()) {
    r.failures.push_back(server->problem());
    return false;
  }
  feed.add_batch({Shot::PAGE, Shot::SMALL});
  if (!eventually([&] { return feed.waiting() == 0; }, 90s)) {
    r.failures.push_back("the first records were not taken up within 90 s");
    return false;
  }
  return true;
}

// Records fed for the fault's own time: they are in the middle of being taken up when it
// strikes.
const std::vector<Shot> SECOND_BATCH = {Shot::SMALL, Shot::SMALL, Shot::NONE, Shot::SMALL};

// Whether the indexer has written the archive of one of `records` (it stores the row a
// second later).
bool archive_written(const Scene& s, const std::vector<Fed>& records, std::size_t from) {
  std::error_code ec;
  for (fs::directory_iterator it(s.day, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".webp")) continue;
    for (std::size_t i = from; i < records.size(); ++i)
      if (name.find(records[i].stem) != std::string::npos) return true;
  }
  return false;
}

// Of `records` from `from` on: the addresses of those already taken up (the others wait).
std::set<std::string> taken_up(const std::vector<Fed>& records, std::size_t from) {
  std::set<std::string> out;
  for (std::size_t i = from; i < records.size(); ++i)
    if (!is_entry(records[i].record)) out.insert(records[i].url);
  return out;
}

// A backup of the main file, taken once the first records are in, is restored (renamed over
// the database) while the indexer stores a record: the records it had not stored in the
// backup's place must end as rows of the restored file.
Result database_replaced(const Scene& s) {
  Result r("database replaced by a backup");
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "replaced", *s.shots);
  if (!start(s, server, feed, r)) return r;
  // A copy of the main file alone, as a file manager takes it, once the pass that stored the
  // rows has ended (it copies its log into the main file and empties it).
  const fs::path wal = fs::path(s.database()).concat("-wal");
  eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(wal, ec) == 0 && !ec;
      },
      30s);
  fs::copy_file(s.database(), s.dir / "backup.sqlite");
  const DbView backup = read_database(s.dir / "backup.sqlite");
  if (backup.rows != static_cast<long long>(feed.fed.size()))
    r.failures.push_back("the main file alone held " + std::to_string(backup.rows) + " of " +
                         std::to_string(feed.fed.size()) + " rows");
  const std::size_t first = feed.fed.size();
  feed.add_batch(SECOND_BATCH);
  Prober prober;
  if (!eventually([&] { return archive_written(s, feed.fed, first); }, 60s))
    r.notes.push_back("no archive was written before the restore");
  fs::copy_file(s.dir / "backup.sqlite", s.dir / "restore.sqlite");
  // Rows stored before the restore and not in the backup went with the file it replaced, as
  // the user chose.
  std::set<std::string> gone;
  for (const std::string& url : taken_up(feed.fed, 0))
    if (!backup.urls.count(url)) gone.insert(url);
  if (::rename((s.dir / "restore.sqlite").c_str(), s.database().c_str()) != 0)
    r.failures.push_back(std::string("cannot restore the backup: ") + std::strerror(errno));
  finish(s, server, prober, feed, gone, user_before, r);
  const std::string log = server_log(s);
  if (!occurrences(log, "was replaced"))
    r.failures.push_back("no log line says the database file was replaced");
  r.notes.push_back(std::to_string(gone.size()) +
                    " record(s) stored before the restore went with the replaced file");
  return r;
}

// The database file (the main file alone) is deleted while the indexer stores a record.
Result database_deleted(const Scene& s) {
  Result r("database deleted");
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "deleted", *s.shots);
  if (!start(s, server, feed, r)) return r;
  const std::size_t first = feed.fed.size();
  std::set<std::string> gone = taken_up(feed.fed, 0);
  feed.add_batch(SECOND_BATCH);
  Prober prober;
  if (!eventually([&] { return archive_written(s, feed.fed, first); }, 60s))
    r.notes.push_back("no archive was written before the deletion");
  const std::set<std::string> stored = taken_up(feed.fed, first);
  gone.insert(stored.begin(), stored.end());
  if (::unlink(s.database().c_str()) != 0)
    r.failures.push_back(std::string("cannot delete the database: ") + std::strerror(errno));
  finish(s, server, prober, feed, gone, user_before, r);
  if (!occurrences(server_log(s), "snapshots are gone"))
    r.failures.push_back("no error in the log says the rows are gone");
  r.notes.push_back(std::to_string(gone.size()) +
                    " record(s) stored before the deletion went with the deleted file");
  return r;
}

// The write-ahead log is deleted while it holds rows not yet copied into the main file.
Result wal_deleted(const Scene& s) {
  Result r("WAL file deleted");
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "wal", *s.shots);
  if (!start(s, server, feed, r)) return r;
  const std::size_t first = feed.fed.size();
  feed.add_batch(SECOND_BATCH);
  Prober prober;
  // One record of the batch stored (its row in the log only), the next ones still waiting.
  const bool mid_pass = eventually(
      [&] {
        const auto stored = taken_up(feed.fed, first).size();
        return stored >= 1 && stored < SECOND_BATCH.size();
      },
      60s);
  const fs::path wal = fs::path(s.database()).concat("-wal");
  std::error_code ec;
  const auto wal_size = fs::file_size(wal, ec);
  if (::unlink(wal.c_str()) != 0)
    r.failures.push_back(std::string("cannot delete the WAL: ") + std::strerror(errno));
  r.notes.push_back(mid_pass ? "WAL of " + std::to_string(ec ? 0 : wal_size / 1024) +
                                   " KB deleted in the middle of a pass"
                             : "the WAL was deleted, but not in the middle of a pass");
  finish(s, server, prober, feed, {}, user_before, r);
  return r;
}

// The database is made read-only while the server runs, the server is restarted during the
// episode (its connection opens the file read-only), and the file is made writable again:
// the records wait, and the server takes them up again by itself.
Result database_read_only(const Scene& s) {
  Result r("database read-only, then writable");
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "readonly", *s.shots);
  if (!start(s, server, feed, r)) return r;
  ::chmod(s.database().c_str(), 0444);
  feed.add_batch({Shot::SMALL, Shot::NONE});
  // A restart during the episode, as at a new login.
  server.reset();
  server = std::make_unique<ServerRun>(s.appdata, s.output());
  if (!server->problem().empty()) r.failures.push_back("restart while read-only: " + server->problem());
  const std::size_t first = feed.fed.size();
  feed.add_batch({Shot::SMALL, Shot::SMALL});
  Prober prober;
  // Three passes of the indexer with a read-only file.
  std::this_thread::sleep_for(10s);
  const int kept = static_cast<int>(feed.fed.size() - first - taken_up(feed.fed, first).size());
  r.notes.push_back(std::to_string(kept) + " of 2 records fed while read-only waited");
  ::chmod(s.database().c_str(), 0644);
  // Taken up by the running server, without a restart.
  if (!eventually([&] { return feed.waiting() == 0; }, 60s))
    r.failures.push_back("the records waited on after the file became writable again");
  finish(s, server, prober, feed, {}, user_before, r);
  const std::string log = server_log(s);
  const int reasons = occurrences(log, "cannot store page records");
  r.notes.push_back("the reason was logged " + std::to_string(reasons) + " time(s)" +
                    (occurrences(log, "stores page records again") ? ", and the recovery" : ""));
  if (kept > 0 && reasons == 0) r.failures.push_back("no log line gives the reason the records waited");
  if (reasons > 2) r.failures.push_back("the reason was logged in every pass");
  return r;
}

// AppData holds links to folders of the user's and to files of theirs, page records and
// screenshots among them: the indexer must neither read nor delete nor add anything there.
Result linked_folder(const Scene& s) {
  Result r("linked folder inside AppData");
  // Files of the user's that look like an archive's.
  const fs::path notes = s.user / "notes", day = s.user / "day";
  fs::create_directories(day);
  for (const fs::path& folder : {notes, day}) {
    const std::string stem = "2024-05-01T09:00:00Z";
    write_whole(
        folder / (stem + ".txt"),
        fixtures::page_record("https://user-" + folder.filename().string() + ".example/", "20240502/" + stem,
                              stem, "The user's own file", std::string(WORD) + " private notes"));
    write_whole(folder / (stem + ".png"), s.shots->small);
  }
  fs::create_directory_symlink(notes, s.appdata / "notes");
  fs::create_directory_symlink(day, s.appdata / "20240502");
  fs::create_symlink(notes / "2024-05-01T09:00:00Z.txt", s.day / "2024-05-01T09:30:00Z.txt");
  fs::create_symlink(notes / "2024-05-01T09:00:00Z.png", s.day / "2024-05-01T09:30:00Z.png");
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "linked", *s.shots);
  if (!start(s, server, feed, r)) return r;
  feed.add_batch(SECOND_BATCH);
  Prober prober;
  finish(s, server, prober, feed, {}, user_before, r);
  const DbView rows = read_database(s.database());
  for (const std::string& url : rows.urls)
    if (url.starts_with("https://user-")) r.failures.push_back("a file of the user's became a row: " + url);
  return r;
}

// 32 clients that send a request head one line per second and 32 idle kept-alive
// connections are held while records are taken up.
// Clients that send a whole head, then their body a byte a second: none may hold a worker.
Result slow_bodies(const Scene& s) {
  Result r("32 clients trickling their bodies");
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "bodies", *s.shots);
  if (!start(s, server, feed, r)) return r;
  std::vector<double> times;
  int asked = 0;
  {
    faults::HeldClients held(PORT, 32, 0, 1s, true);
    feed.add_batch(SECOND_BATCH);
    Prober prober;
    std::this_thread::sleep_for(1500ms);  // the held ones have sent a few bytes by now
    for (int i = 0; i < 20; ++i, ++asked) {
      int status = 0;
      if (auto ms = faults::timed_get(PORT, "/", 3s, &status); ms && status == 200) times.push_back(*ms);
    }
    finish(s, server, prober, feed, {}, user_before, r);
  }
  const Answers timed = summarise(asked, 0, times);
  r.notes.push_back("GET / while held: " + timed.text() + " (answered, median/worst)");
  if (timed.answered != timed.asked || timed.median > 50)
    r.failures.push_back("GET / did not answer within a median of 50 ms while the bodies trickled");
  return r;
}

Result slow_clients(const Scene& s) {
  Result r("32 slow + 32 idle HTTP clients");
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "slow", *s.shots);
  if (!start(s, server, feed, r)) return r;
  std::vector<double> times;
  int asked = 0;
  {
    faults::HeldClients held(PORT, 32, 32);
    r.notes.push_back(std::to_string(held.idle_answered()) + " of 32 idle clients had their first answer");
    feed.add_batch(SECOND_BATCH);
    Prober prober;
    std::this_thread::sleep_for(1500ms);  // the slow ones have sent a few lines by now
    for (int i = 0; i < 20; ++i, ++asked) {
      int status = 0;
      if (auto ms = faults::timed_get(PORT, "/", 3s, &status); ms && status == 200) times.push_back(*ms);
    }
    finish(s, server, prober, feed, {}, user_before, r);
  }
  const Answers timed = summarise(asked, 0, times);
  r.notes.push_back("GET / while held: " + timed.text() + " (answered, median/worst)");
  if (timed.answered != timed.asked || timed.median > 50)
    r.failures.push_back("GET / did not answer within a median of 50 ms while the clients were held");
  return r;
}

// A file system of 8 MB in a mount namespace of the suite's own, filled while records wait.
Result disk_full_here(const Scene& outer) {
  Result r("disk full (8 MB file system)");
  Scene s = outer;
  const fs::path small = outer.dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0) {
    r.skipped = std::string("cannot mount a small file system: ") + std::strerror(errno);
    return r;
  }
  s.appdata = small / "AppData";
  s.day = s.appdata / DAY;
  fs::create_directories(s.day);
  const auto user_before = fingerprint(s.user);
  std::unique_ptr<ServerRun> server;
  Feeder feed(s.day, "diskfull", *s.shots);
  if (!start(s, server, feed, r)) return r;
  // Room left for the next records only, then none at all.
  auto free_bytes = [&] {
    struct statvfs st {};
    ::statvfs(small.c_str(), &st);
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
  };
  auto fill = [&](const fs::path& path, long long leave) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string chunk(64 * 1024, 'x');
    for (long long left = free_bytes() - leave; left > 0; left -= static_cast<long long>(chunk.size()))
      if (::write(fd, chunk.data(), static_cast<std::size_t>(std::min<long long>(left, chunk.size()))) <= 0)
        break;
    if (leave == 0)
      for (std::size_t size = chunk.size(); size > 0; size /= 2)
        while (::write(fd, chunk.data(), size) > 0) {
        }
    ::close(fd);
  };
  const long long batch = static_cast<long long>(3 * s.shots->small.size()) + 256 * 1024;
  fill(small / "ballast-1", batch);
  const std::size_t first = feed.fed.size();
  feed.add_batch(SECOND_BATCH);
  fill(small / "ballast-2", 0);
  Prober prober;
  std::this_thread::sleep_for(10s);  // three passes of the indexer on a full disk
  const int fed_full = static_cast<int>(feed.fed.size() - first);
  const int kept = fed_full - static_cast<int>(taken_up(feed.fed, first).size());
  r.notes.push_back(std::to_string(free_bytes() / 1024) + " KB free; " + std::to_string(kept) + " of " +
                    std::to_string(fed_full) + " records fed before the disk filled waited");
  if (feed.refused())
    r.notes.push_back(std::to_string(feed.refused()) + " record(s) could not be written at all");
  ::unlink((small / "ballast-1").c_str());
  ::unlink((small / "ballast-2").c_str());
  finish(s, server, prober, feed, {}, user_before, r);
  ::umount2(small.c_str(), MNT_DETACH);
  return r;
}

std::string encode(const Result& r) {
  std::ostringstream out;
  out << r.in << ' ' << r.rows_after << ' ' << r.rows_restart << ' ' << r.waiting << ' ' << r.lost << ' '
      << r.gone << ' ' << r.outside;
  for (const Answers* a : {&r.root, &r.search})
    out << ' ' << a->asked << ' ' << a->answered << ' ' << a->errors << ' ' << a->median << ' ' << a->worst;
  out << "\n" << r.skipped << "\n";
  for (const auto& f : r.failures) out << "F" << f << "\n";
  for (const auto& n : r.notes) out << "N" << n << "\n";
  return out.str();
}

Result decode(const std::string& name, const std::string& text) {
  Result r(name);
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) {
    r.failures.push_back("the scenario's process gave no result");
    return r;
  }
  std::istringstream fields(line);
  fields >> r.in >> r.rows_after >> r.rows_restart >> r.waiting >> r.lost >> r.gone >> r.outside;
  for (Answers* a : {&r.root, &r.search})
    fields >> a->asked >> a->answered >> a->errors >> a->median >> a->worst;
  std::getline(in, r.skipped);
  while (std::getline(in, line)) {
    if (line.starts_with("F")) r.failures.push_back(line.substr(1));
    if (line.starts_with("N")) r.notes.push_back(line.substr(1));
  }
  return r;
}

// The small file system is mounted in a mount namespace of a child process of its own (with
// a user namespace when the suite is not run as root), so that nothing outside ever sees it.
Result disk_full(const Scene& s) {
  int ends[2];
  if (::pipe(ends) != 0) return Result{"disk full (8 MB file system)", "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    Result r("disk full (8 MB file system)");
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER;
    if (::unshare(flags) != 0) {
      r.skipped = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    } else {
      if (uid != 0) {
        write_whole("/proc/self/setgroups", "deny");
        write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        r.skipped = std::string("cannot make the mounts private: ") + std::strerror(errno);
      else
        r = disk_full_here(s);
    }
    const std::string bytes = encode(r);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(ends[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  return decode("disk full (8 MB file system)", text);
}

// ---- the table ---------------------------------------------------------------------------

void print_table(const std::vector<Result>& results) {
  auto rows = [](long long n) { return n < 0 ? std::string("no file") : std::to_string(n); };
  std::cout << "\n"
            << std::left << std::setw(36) << "fault" << std::right << std::setw(4) << "in" << std::setw(7)
            << "rows" << std::setw(9) << "restart" << std::setw(8) << "waiting" << std::setw(6) << "lost"
            << std::setw(9) << "outside"
            << "  " << std::left << std::setw(20) << "GET / (ms med/max)" << std::setw(20)
            << "search (ms med/max)"
            << "verdict\n";
  for (const Result& r : results) {
    std::cout << std::left << std::setw(36) << r.name << std::right;
    if (!r.skipped.empty()) {
      std::cout << "  SKIP: " << r.skipped << "\n";
      continue;
    }
    std::cout << std::setw(4) << r.in << std::setw(7) << rows(r.rows_after) << std::setw(9)
              << rows(r.rows_restart) << std::setw(8) << r.waiting << std::setw(6) << r.lost << std::setw(9)
              << r.outside << "  " << std::left << std::setw(20) << r.root.text() << std::setw(20)
              << r.search.text() << (r.pass() ? "PASS" : "FAIL") << "\n";
  }
  std::cout << "\nin: records fed; rows: rows of the database file there afterwards, and after a restart;\n"
               "waiting: records still in AppData after the restart; lost: records with neither a row nor\n"
               "their file (records stored before the user replaced or deleted the database are not lost);\n"
               "outside: files of the user's outside AppData changed, removed or added;\n"
               "GET / and search: answered/asked during the fault, with median/worst latency.\n";
  for (const Result& r : results) {
    if (r.notes.empty() && r.failures.empty() && !r.gone) continue;
    std::cout << "- " << r.name << ":";
    for (const auto& n : r.notes) std::cout << " " << n << ";";
    for (const auto& f : r.failures) std::cout << " FAILED: " << f << ";";
    std::cout << "\n";
  }
}

struct Fault {
  const char* name;
  Result (*run)(const Scene&);
};

const Fault FAULTS[] = {
    {"replaced", database_replaced},  {"deleted", database_deleted}, {"wal", wal_deleted},
    {"readonly", database_read_only}, {"diskfull", disk_full},       {"linked", linked_folder},
    {"slow", slow_clients},           {"bodies", slow_bodies},
};

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> only;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;
    } else if (arg == "--list") {
      for (const Fault& f : FAULTS) std::cout << f.name << "\n";
      return 0;
    } else if (arg == "--only" && i + 1 < argc) {
      std::istringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) only.insert(name);
    } else if (arg.starts_with("--benchmark_filter")) {
      // scripts/bench passes its filter to every benchmark; the suite runs whole.
    } else {
      std::cerr << "usage: fault_suite [--only NAME[,NAME...]] [--keep] [--list]\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/lumaret-faults-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::cerr << "fault_suite: cannot make a temporary folder\n";
    return 1;
  }
  const fs::path root = tmpl;
  const auto began = Clock::now();
  std::cout << "Fault-injection suite: the real server (" << server_executable()
            << ") on temporary AppData folders in " << root
            << (::geteuid() == 0 ? "; run as root, the server without the file-mode override capabilities"
                                 : "")
            << "\n";
  Shots shots;
  bench_screenshots::render_page(root / "page.png", 1);
  fixtures::render_text_png(root / "small.png", "Harbour ledger kept through faults", 700, 160);
  shots.page = read_bytes(root / "page.png");
  shots.small = read_bytes(root / "small.png");

  std::vector<Result> results;
  for (const Fault& f : FAULTS) {
    if (!only.empty() && !only.count(f.name)) continue;
    const auto t0 = Clock::now();
    std::cout << "== " << f.name << std::flush;
    Scene scene = make_scene(root, f.name, shots);
    Result r;
    long waited = 0;
    {
      PortLock lock;
      waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
      r = f.run(scene);
    }
    if (waited > 0) std::cout << " (waited " << waited << " s for the port-5000 lock)";
    std::cout << " (" << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count() - waited
              << " s) " << (r.skipped.empty() ? (r.pass() ? "PASS" : "FAIL") : "SKIP") << std::endl;
    results.push_back(std::move(r));
  }
  print_table(results);
  std::cout << "\ntotal " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()
            << " s\n";
  if (keep)
    std::cout << "kept " << root << "\n";
  else
    fs::remove_all(root);
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const Result& r) { return r.skipped.empty() && !r.pass(); });
  return failed ? 1 : 0;
}

// The real `server` executable: its command line, and a start-up on a fresh AppData folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "db/database.h"
#include "support/locks.h"
#include "support/process.h"
#include "support/wait.h"
#include "test_support.h"

using namespace lumaret::server;

namespace {

using namespace std::chrono_literals;

using lumaret::testing::eventually;
using lumaret::testing::PortLock;

// One run of the executable in `cwd`, its output streams going to files there.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& cwd, std::vector<std::string> args) : cwd_(cwd) {
    args.insert(args.begin(), SERVER_EXECUTABLE);
    lumaret::testing::SpawnOptions options;
    options.folder = cwd;
    options.output = cwd / "stdout.txt";
    options.errors = cwd / "stderr.txt";
    process_ = lumaret::testing::Process(args, options);
  }
  // The exit status once the process has ended by itself, or nullopt while it runs.
  std::optional<int> poll() { return process_.poll(); }
  std::optional<int> wait(std::chrono::seconds deadline = 30s) { return process_.wait(deadline); }
  std::string out() const { return lumaret::testing::readFile(cwd_ / "stdout.txt"); }
  std::string err() const { return lumaret::testing::readFile(cwd_ / "stderr.txt"); }
  pid_t pid() const { return process_.pid(); }

 private:
  std::filesystem::path cwd_;
  lumaret::testing::Process process_;
};

// A listening socket on 127.0.0.1:5000, or -1 with errno set.
int listen_on_port_5000() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5000);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

TEST(ServerExecutable, HelpAndUsageErrors) {
  TempFolder dir;
  {
    ServerProcess help(dir.path(), {"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("Pass APPDATA path to the server."), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("Path to the APPDATA directory."), std::string::npos) << help.out();
  }
  const std::vector<std::vector<std::string>> errors = {
      {}, {"--appdata"}, {"--appdata=.", "extra"}, {"--verbose"}};
  for (const auto& args : errors) {
    ServerProcess run(dir.path(), args);
    EXPECT_EQ(run.wait(), 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err().rfind("usage: server", 0), 0u) << run.err();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "server.log"));
  }
}

TEST(ServerExecutable, MissingAppDataFolderStopsTheStartUp) {
  TempFolder dir;
  ServerProcess run(dir.path(), {"--appdata=" + (dir / "missing")});
  auto status = run.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(run.err().find("server.log"), std::string::npos) << run.err();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(ServerExecutable, FreshAppDataFolderStartsUpAndServes) {
  TempFolder dir;
  std::filesystem::create_directory(dir.path() / "AppData");
  PortLock lock;
  // A process outside the test suite's lock (a server left running by hand) makes the test moot.
  if (int probe = listen_on_port_5000(); probe >= 0)
    close(probe);
  else
    FAIL() << "port 5000 is held by a process outside the lock: " << std::strerror(errno);
  // A relative folder is used as given, relative to the working directory.
  ServerProcess server(dir.path(), {"--appdata", "AppData"});
  const auto log_path = dir.path() / "AppData/server.log";
  ASSERT_TRUE(eventually([&] {
    return lumaret::testing::readFile(log_path).find("Connected to database successfully!") !=
               std::string::npos ||
           server.poll();
  })) << lumaret::testing::readFile(log_path);
  ASSERT_FALSE(server.poll()) << server.err() << lumaret::testing::readFile(log_path);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "AppData/lumaret.sqlite"));

  httplib::Client client("127.0.0.1", 5000);
  std::optional<httplib::Result> res;
  ASSERT_TRUE(eventually([&] {
    res.emplace(client.Get("/"));
    return static_cast<bool>(*res);
  }));
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ((*res)->get_header_value("X-Frame-Options"), "SAMEORIGIN");
  auto css = client.Get("/static/bootstrap.min.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);

  const std::string log = lumaret::testing::readFile(log_path);
  const auto first = log.find(" - database_path: AppData/lumaret.sqlite\n");
  const auto started = log.find(" - indexer thread started\n");
  const auto connected = log.find(" - Connected to database successfully!\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_LT(first, started) << log;
  EXPECT_LT(started, connected) << log;
  EXPECT_EQ(first, 23u) << log;  // the very first record
  // Every record: local time with milliseconds, " - ", the message.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 26u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], ',');
    EXPECT_EQ(line.substr(23, 3), " - ") << line;
  }
}

TEST(ServerExecutable, PortInUseEndsTheProcessWithAnErrorRecord) {
  TempFolder dir;
  PortLock lock;
  // Whoever holds the port, the server must not share it.
  const int fd = listen_on_port_5000();
  ASSERT_TRUE(fd >= 0 || errno == EADDRINUSE) << std::strerror(errno);

  ServerProcess server(dir.path(), {"--appdata=" + dir.path().string()});
  auto status = server.wait();
  if (fd >= 0) close(fd);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(
      lumaret::testing::readFile(dir.path() / "server.log").find(" - Could not serve on 127.0.0.1:5000"),
      std::string::npos)
      << lumaret::testing::readFile(dir.path() / "server.log");
}

namespace {

// The number of snapshots the search page shows.
std::optional<std::string> shown_count(httplib::Client& client) {
  auto res = client.Get("/");
  if (!res || res->status != 200) return std::nullopt;
  const std::string marker = "id=\"n-indexed\" title=\"";
  const auto at = res->body.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  return res->body.substr(start, res->body.find('"', start) - start);
}

void write_record(const std::filesystem::path& day, const std::string& stem) {
  std::ofstream(day / (stem + ".txt")) << "https://" << stem << ".example/\n"
                                       << day.filename().string() << "/" << stem << "\n2024-05-01T10:00:00Z\n"
                                       << stem << "\nwords of " << stem << "\n";
}

}  // namespace

// A backup restored over the database, or the database deleted, while the real server runs:
// later pages go into the file that has the name, the search page shows that file, and a
// deletion is an error in the log.
TEST(ServerExecutable, DatabaseReplacedOrDeletedWhileServing) {
  TempFolder dir;
  const auto appdata = dir.path() / "AppData", day = appdata / "20240501";
  std::filesystem::create_directories(day);
  const std::string database = (appdata / "lumaret.sqlite").string();
  PortLock lock;
  if (int probe = listen_on_port_5000(); probe >= 0)
    close(probe);
  else
    FAIL() << "port 5000 is held by a process outside the lock: " << std::strerror(errno);
  ServerProcess server(dir.path(), {"--appdata=" + appdata.string()});
  httplib::Client client("127.0.0.1", 5000);
  ASSERT_TRUE(eventually([&] { return shown_count(client) == "0" || server.poll(); }));

  write_record(day, "first");
  ASSERT_TRUE(eventually([&] { return shown_count(client) == "1"; })) << shown_count(client).value_or("-");

  // The restored backup: another file with two rows of its own, moved over the name once
  // the indexer has emptied the log after its pass.
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(database + "-wal") == 0; }));
  {
    const std::string restored = (dir.path() / "restored.sqlite").string();
    DatabaseManager backup(restored);
    Snapshot old{
        "2024-04-01 10:00:00", "https://old.example/", "old.example", "20240401/old", "Old", "", "old"};
    ASSERT_TRUE(backup.insert_snapshot(old));
    ASSERT_TRUE(backup.insert_snapshot(old));
  }
  std::filesystem::rename(dir.path() / "restored.sqlite", database);
  EXPECT_EQ(shown_count(client), "2") << "the request threads still read the replaced file";
  write_record(day, "second");
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(day / "second.txt"); }));
  EXPECT_EQ(shown_count(client), "3");
  EXPECT_EQ(DatabaseManager(database, nullptr, DatabaseManager::Open::EXISTING).count_snapshots(), 3);

  // Deleted: no request brings back an empty file; the indexer reports it and starts anew.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  write_record(day, "third");
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(day / "third.txt"); }));
  EXPECT_EQ(shown_count(client), "1");
  const std::string log = lumaret::testing::readFile(appdata / "server.log");
  EXPECT_NE(
      log.find(
          " - [INDEXER] the archive database " + database +
          " was deleted while the server ran; its 3 snapshots are gone and a new, empty database is started"),
      std::string::npos)
      << log;
  EXPECT_FALSE(server.poll());
}

// The supervisor with real processes on the real port 5000: the bundle's server, other programs
// listening on the port, and clients connected to it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <sstream>

#include "platform/posix/process.h"
#include "port_support.h"
#include "supervisor/port_queries.h"
#include "supervisor_world.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using platform::posix::ChildProcess;
using platform::posix::PosixProcesses;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Peers;
using testing::PortLock;
using testing::processArguments;
using testing::processEnded;
using testing::shell;
using testing::SupervisorWorld;
using testing::TempFolder;

std::vector<pid_t> listeners() {
  std::vector<pid_t> pids;
  std::istringstream lines(shell(kPortProcessQuery));
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

std::string executableOf(pid_t pid) {
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
}

pid_t parentOf(pid_t pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// Sends GET / to 127.0.0.1:5000 and returns the response's first line, or "" when nothing answers.
std::string httpStatusLine() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1:5000\r\n\r\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == sizeof request - 1) {
      char buffer[512];
      ssize_t n;
      while (response.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        response.append(buffer, n);
      }
    }
  }
  ::close(fd);
  return response.substr(0, response.find("\r\n"));
}

std::string bundledServerBundle() { return fs::canonical(LUMARET_BUNDLE).string(); }

class SupervisorPortTest : public ::testing::Test {
 protected:
  // Servers that a driver process started become this process's children when the driver ends,
  // so that the tests can end them too.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    ASSERT_TRUE(lock_.held());
    ASSERT_TRUE(testing::portIsFree(5000)) << "port 5000 is taken by a process outside this test";
  }

  // Whatever this test left listening on the port goes (only this process's children: the port is
  // ours while the lock is held), and the port must be free again.
  void TearDown() override {
    for (pid_t pid : listeners()) {
      if (parentOf(pid) == ::getpid()) ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(eventually([] { return listeners().empty(); })) << "a process stayed on port 5000";
  }

  SupervisorWorld& world(std::string bundle = bundledServerBundle()) {
    world_.emplace(processes_, bundle);
    return *world_;
  }

  // The server that startServer launched: its process number, after checking that it is the
  // bundle's server with exactly one argument.
  pid_t launchedServer() {
    auto task = gServerProcess.load();
    if (!task || task->processIdentifier() <= 0) return -1;
    pid_t pid = task->processIdentifier();
    EXPECT_EQ(executableOf(pid), world_->serverPath());
    // The launch may return while the kernel still sets up the new program's arguments.
    EXPECT_TRUE(eventually([&] { return !processArguments(pid).empty(); }));
    EXPECT_THAT(processArguments(pid), ElementsAre("--appdata=" + world_->appDataPath()));
    return pid;
  }

  PortLock lock_;
  PosixProcesses processes_;
  Peers peers_{PORT_PEER};
  std::optional<SupervisorWorld> world_;
};

TEST_F(SupervisorPortTest, FreePortStartsTheBundledServerWhichAnswersHttpUntilStopped) {
  SupervisorWorld& w = world();
  startServer();

  pid_t server = launchedServer();
  ASSERT_GT(server, 0);
  const std::string appData = w.appDataPath();
  EXPECT_THAT(w.utilsLogWithLevels(),
              ElementsAre("default: appDataPath: " + appData,
                          "default: Server executable found at: " + w.serverPath(),
                          "default: no current process using port 5000", "default: appDataPath: " + appData,
                          "default: Server executable found at: " + w.serverPath(),
                          "default: Server process (PID: " + std::to_string(server) + ") started."));
  EXPECT_EQ(w.process.standardOutput(), appData + "\n");
  EXPECT_THAT(w.alerts.shown(), IsEmpty());
  ASSERT_TRUE(eventually([] { return !httpStatusLine().empty(); })) << "the server never answered";
  EXPECT_THAT(httpStatusLine(), HasSubstr("HTTP/1."));

  stopServer();
  EXPECT_EQ(w.process.standardOutput(),
            appData + "\nKilling process with PID: " + std::to_string(server) + "\n");
  EXPECT_TRUE(eventually([&] { return processEnded(server); }));
  EXPECT_FALSE(gServerProcess.load());
  EXPECT_THAT(listeners(), IsEmpty());
}

TEST_F(SupervisorPortTest, OwnServerOnThePortIsLeftRunningAndItsBrowserIsNeverAnOccupant) {
  SupervisorWorld& w = world();
  fs::create_directories(w.appDataPath());
  auto running = ChildProcess::launch(w.serverPath(), {"--appdata=" + w.appDataPath()});
  ASSERT_TRUE(running.process);
  pid_t server = running.process->processIdentifier();
  ASSERT_TRUE(eventually([&] { return listeners() == std::vector<pid_t>{server}; }));
  pid_t browser = peers_.start("connect", "127.0.0.1", 5000);
  ASSERT_GT(browser, 0);

  startServer();
  EXPECT_EQ(w.utilsLog().back(), "lumaret server is already running, skip");
  EXPECT_THAT(w.alerts.shown(), IsEmpty());
  EXPECT_FALSE(gServerProcess.load());
  EXPECT_EQ(listeners(), std::vector<pid_t>{server});
  EXPECT_EQ(w.process.standardOutput(), "");

  stopServer();
  EXPECT_EQ(w.process.standardOutput(), "Killing process with PID: " + std::to_string(server) + "\n");
  int status = running.process->waitUntilExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(processEnded(browser)) << "a client of the port was killed";
}

TEST_F(SupervisorPortTest, ForeignOccupantKilledOnYesThenTheServerStarts) {
  SupervisorWorld& w = world();
  pid_t foreign = peers_.start("listen", "127.0.0.1", 5000);
  ASSERT_GT(foreign, 0);
  pid_t browser = peers_.start("connect", "127.0.0.1", 5000);
  ASSERT_GT(browser, 0);
  w.alerts.queueResponse(platform::NSAlertFirstButtonReturn);

  startServer();

  ASSERT_EQ(w.alerts.shown().size(), 1u);
  EXPECT_TRUE(eventually([&] { return processEnded(foreign); }));
  EXPECT_FALSE(processEnded(browser)) << "a client of the port was killed";
  pid_t server = launchedServer();
  ASSERT_GT(server, 0);
  EXPECT_EQ(w.process.standardOutput(),
            "Killing process with PID: " + std::to_string(foreign) + "\n" + w.appDataPath() + "\n");
  EXPECT_THAT(w.utilsLog(), Contains("killed the current process using port 5000"));
  EXPECT_EQ(w.utilsLog().back(), "Server process (PID: " + std::to_string(server) + ") started.");
  ASSERT_TRUE(eventually([&] { return listeners() == std::vector<pid_t>{server}; }));
  EXPECT_THAT(httpStatusLine(), HasSubstr("HTTP/1."));
}

TEST_F(SupervisorPortTest, TwoListenersAreForeignEvenWithTheServersOwnPath) {
  // A bundle whose "server" is the peer program: two copies listen, so the occupant query prints
  // the server path twice.
  TempFolder scratch("lumaret-twin");
  fs::path bundle = scratch.path() / "Lumaret.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::path twin = bundle / "Contents" / "MacOS" / "server";
  fs::copy_file(PORT_PEER, twin, fs::copy_options::overwrite_existing);
  SupervisorWorld& w = world(bundle.string());
  Peers twins(twin.string());
  pid_t first = twins.start("listen", "127.0.0.1", 5000);
  pid_t second = twins.start("listen", "127.0.0.1", 5000);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::vector<pid_t> order = listeners();
  ASSERT_EQ(order.size(), 2u);
  w.alerts.queueResponse(platform::NSAlertFirstButtonReturn);

  startServer();

  EXPECT_EQ(w.alerts.shown().size(), 1u);
  EXPECT_TRUE(eventually([&] { return processEnded(first) && processEnded(second); }));
  // The twin "server" started afterwards leaves at once: it takes other arguments.
  EXPECT_EQ(w.process.standardOutput(), "Killing process with PID: " + std::to_string(order[0]) +
                                            "\nKilling process with PID: " + std::to_string(order[1]) + "\n" +
                                            w.appDataPath() + "\n");
}

TEST_F(SupervisorPortTest, StopServerKillsEveryListenerInQueryOrderAndNothingElse) {
  SupervisorWorld& w = world();
  std::vector<pid_t> started = {peers_.start("listen", "127.0.0.1", 5000),
                                peers_.start("listen", "::1", 5000),
                                peers_.start("listen", "127.0.0.1", 5000)};
  pid_t browser = peers_.start("connect", "127.0.0.1", 5000);
  pid_t neighbour = peers_.start("listen", "127.0.0.1", 5001);
  ASSERT_THAT(started, Not(Contains(-1)));
  ASSERT_GT(browser, 0);
  ASSERT_GT(neighbour, 0);
  std::vector<pid_t> order = listeners();
  ASSERT_EQ(order.size(), 3u);

  stopServer();

  std::string expected;
  for (pid_t pid : order) expected += "Killing process with PID: " + std::to_string(pid) + "\n";
  EXPECT_EQ(w.process.standardOutput(), expected);
  for (pid_t pid : started) EXPECT_TRUE(eventually([&] { return processEnded(pid); })) << pid;
  EXPECT_FALSE(processEnded(browser));
  EXPECT_FALSE(processEnded(neighbour));
  EXPECT_THAT(listeners(), IsEmpty());
}

TEST_F(SupervisorPortTest, StopServerOnAFreePortKillsNothingAndClearsTheHandle) {
  SupervisorWorld& w = world();
  gServerProcess.store(processes_.makeProcess());
  stopServer();
  EXPECT_EQ(w.process.standardOutput(), "");
  EXPECT_FALSE(gServerProcess.load());
}

// The paths that end the application run in a driver process of their own.
struct DriverRun {
  std::string output;
  int status = -1;
};

DriverRun runDriver(const std::string& bundle, const std::string& support, const std::string& answer) {
  auto ends = platform::posix::openPipe();
  auto launched = ChildProcess::launch(SUPERVISOR_DRIVER, {bundle, support, answer}, ends.writing.get());
  ends.writing.reset();
  DriverRun run;
  if (!launched.process) return run;
  run.output = platform::posix::readToEnd(ends.reading.get());
  run.status = launched.process->waitUntilExit();
  return run;
}

TEST_F(SupervisorPortTest, RefusalOrAnUnusableOccupantListEndsTheApplicationWithStatus1) {
  const std::string quitLine =
      "log: error: user rejected to kill the process using port 5000, quit lumaret\n";
  const std::string question =
      "alert: A process is running on port 5000. Do you want to kill it so lumaret can run?\n";
  TempFolder folder("lumaret-driver");
  const fs::path& scratch = folder.path();
  fs::create_directories(scratch / "support");
  // A program whose path is not UTF-8 makes the occupant list unreadable.
  fs::path odd = scratch / "caf\xe9" / "listener";
  fs::create_directories(odd.parent_path());
  fs::copy_file(PORT_PEER, odd);

  struct Case {
    std::string name;
    std::string listener;  // program listening on the port, or none
    std::string answer;
    bool asked;
  } cases[] = {
      {"user says no", PORT_PEER, "no", true},
      {"alert closed", PORT_PEER, "none", true},
      {"occupant list not UTF-8", odd.string(), "yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers listeners_(c.listener);
    pid_t listener = listeners_.start("listen", "127.0.0.1", 5000);
    ASSERT_GT(listener, 0);

    DriverRun run = runDriver(bundledServerBundle(), (scratch / "support").string(), c.answer);

    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(quitLine + (c.asked ? question : "") + "stdout: \nexit 1\n"));
    EXPECT_EQ(listeners(), std::vector<pid_t>{listener}) << "the occupant must survive, and no server start";
  }

  // Without a server in the bundle the application quits the same way, whatever holds the port.
  fs::create_directories(scratch / "Empty.app" / "Contents" / "MacOS");
  DriverRun run = runDriver((scratch / "Empty.app").string(), (scratch / "support").string(), "yes");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("log: error: Server executable not found.\n" + quitLine + "stdout: \nexit 1\n"));
  EXPECT_THAT(listeners(), IsEmpty());
}

}  // namespace
}  // namespace lumaret

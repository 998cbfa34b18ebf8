#include "platform/linux/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using lumaret::platform::linuxos::ChildProcess;
using lumaret::platform::linuxos::killWithSigkill;
using lumaret::platform::linuxos::runShell;

namespace {

TEST(ChildProcessTest, PassesExactArgumentsAndPipesStandardOutput) {
  // argv[0] is the executable; the arguments follow untouched, spaces and all.
  auto launched =
      ChildProcess::launch("/bin/sh", {"-c", "tr '\\0' '|' < /proc/$$/cmdline", "one two", "--x=y"}, true);
  ASSERT_TRUE(launched.process) << launched.error;
  EXPECT_EQ(launched.process->readStandardOutputToEnd(),
            "/bin/sh|-c|tr '\\0' '|' < /proc/$$/cmdline|one two|--x=y|");
  int status = launched.process->waitUntilExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(launched.process->waitUntilExit(), status);
}

TEST(ChildProcessTest, LaunchFailureNamesTheExecutableAndTheReason) {
  fs::path dir = fs::temp_directory_path() / ("lumaret-process-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path notExecutable = dir / "server";
  { std::ofstream(notExecutable) << "#!/bin/sh\n"; }
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {{(dir / "missing").string(), "No such file or directory"},
               {notExecutable.string(), "Permission denied"}};
  for (const auto& c : cases) {
    auto launched = ChildProcess::launch(c.path, {}, true);
    EXPECT_FALSE(launched.process) << c.path;
    EXPECT_NE(launched.error.find(c.path), std::string::npos) << launched.error;
    EXPECT_NE(launched.error.find(c.reason), std::string::npos) << launched.error;
  }
  fs::remove_all(dir);
}

TEST(ChildProcessTest, ChildStartsWithDefaultSignalsWhateverTheParentBlocksOrIgnores) {
  // A parent that routes termination signals through its own queue blocks them; a server started
  // from it must still die of SIGTERM and SIGPIPE like any program.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  auto run = runShell("grep -E '^Sig(Blk|Ign):' /proc/self/status");

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(run.launched) << run.error;
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(run.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << run.output;
  auto bit = [](int signal) { return 1ull << (signal - 1); };
  EXPECT_EQ(blocked & (bit(SIGTERM) | bit(SIGINT)), 0u) << run.output;
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u) << run.output;
}

TEST(RunShellTest, ReadsOutputBiggerThanThePipeAndReportsTheStatus) {
  auto run = runShell("head -c 300000 /dev/zero; exit 3");
  ASSERT_TRUE(run.launched) << run.error;
  EXPECT_EQ(run.output.size(), 300000u);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3);

  auto empty = runShell("true");
  EXPECT_TRUE(empty.launched);
  EXPECT_EQ(empty.output, "");
}

TEST(RunShellTest, ReadsUntilEveryWriterHasClosedThePipe) {
  // The shell ends first; its background child still writes into the same pipe.
  auto run = runShell("(sleep 0.2; echo late) & echo early");
  EXPECT_EQ(run.output, "early\nlate\n");
}

TEST(KillTest, SendsSigkillAndWaitsForKill) {
  auto sleeper = ChildProcess::launch("/bin/sleep", {"60"}, false);
  ASSERT_TRUE(sleeper.process) << sleeper.error;
  int killStatus = killWithSigkill(std::to_string(sleeper.process->processIdentifier()));
  EXPECT_TRUE(WIFEXITED(killStatus) && WEXITSTATUS(killStatus) == 0);
  int status = sleeper.process->waitUntilExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Whatever the text, it goes to kill as given; kill's own failure is only its exit status.
  int failed = killWithSigkill("not-a-pid");
  EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) != 0);
}

TEST(MainBundlePathTest, IsTheBundleHoldingTheExecutableOrElseItsFolder) {
  fs::path probe = BUNDLE_PATH_PROBE;
  auto bare = runShell("'" + probe.string() + "'");
  EXPECT_EQ(bare.output, fs::canonical(probe).parent_path().string());

  fs::path bundle =
      fs::temp_directory_path() / ("lumaret-bundle-" + std::to_string(::getpid())) / "Lumaret.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::copy_file(probe, bundle / "Contents" / "MacOS" / "Lumaret");
  auto inside = runShell("'" + (bundle / "Contents" / "MacOS" / "Lumaret").string() + "'");
  EXPECT_EQ(inside.output, fs::canonical(bundle).string());
  fs::remove_all(bundle.parent_path());
}

}  // namespace

// The Linux process family: real children, real pipes.
#include "platform/posix/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "port_support.h"

namespace lumaret::platform::posix {
namespace {

namespace fs = std::filesystem;

std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

struct ShellRun {
  std::unique_ptr<Process> task;
  std::shared_ptr<Pipe> pipe;
};

ShellRun shellRun(PosixProcesses& processes, const std::string& commandLine,
                  std::vector<std::string> extra = {}) {
  ShellRun run{processes.makeProcess(), processes.makePipe()};
  run.task->setExecutableURL("/bin/sh");
  std::vector<std::string> arguments = {"-c", commandLine};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  run.task->setArguments(arguments);
  run.task->setStandardOutput(run.pipe);
  return run;
}

TEST(LinuxProcessTest, PassesExactArgumentsAndPipesStandardOutput) {
  PosixProcesses processes;
  // argv[0] is the executable; the arguments follow untouched, spaces and all.
  auto run = shellRun(processes, "tr '\\0' '|' < /proc/$$/cmdline", {"one two", "--appdata=/x y"});
  EXPECT_EQ(run.task->processIdentifier(), 0);
  ASSERT_TRUE(run.task->launch());
  EXPECT_GT(run.task->processIdentifier(), 0);
  EXPECT_EQ(text(run.pipe->readDataToEndOfFile()),
            "/bin/sh|-c|tr '\\0' '|' < /proc/$$/cmdline|one two|--appdata=/x y|");
  run.task->waitUntilExit();
  EXPECT_FALSE(run.task->launch()) << "a task launches once";
}

TEST(LinuxProcessTest, LaunchFailureIsAnErrorNamingTheFileAndLeavesNothingToWaitFor) {
  lumaret::testing::TempFolder scratch("lumaret-process-test");
  const fs::path& dir = scratch.path();
  fs::path notExecutable = dir / "server";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    fs::path path;
    int code;
  } cases[] = {{dir / "missing", ENOENT}, {notExecutable, EACCES}};
  PosixProcesses processes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto task = processes.makeProcess();
    auto pipe = processes.makePipe();
    task->setExecutableURL(c.path);
    task->setStandardOutput(pipe);
    Status launched = task->launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code, c.code);
    EXPECT_NE(launched.error().description().find(c.path.string()), std::string::npos)
        << launched.error().description();
    EXPECT_EQ(task->processIdentifier(), 0);
    task->waitUntilExit();
    // Nobody writes to the pipe any more: reading ends at once instead of waiting forever.
    EXPECT_EQ(text(pipe->readDataToEndOfFile()), "");
  }
}

TEST(LinuxProcessTest, ChildStartsWithDefaultSignalsWhateverTheParentBlocksOrIgnores) {
  // An application that takes termination signals through its own queue blocks them; a server
  // started from it must still die of SIGTERM and SIGPIPE like any program.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  PosixProcesses processes;
  auto run = shellRun(processes, "grep -E '^Sig(Blk|Ign):' /proc/self/status");
  Status launched = run.task->launch();

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(launched);
  std::string output = text(run.pipe->readDataToEndOfFile());
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << output;
  auto bit = [](int signal) { return 1ull << (signal - 1); };
  EXPECT_EQ(blocked & (bit(SIGTERM) | bit(SIGINT)), 0u) << output;
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u) << output;
}

TEST(LinuxPipeTest, ReadsEverythingUntilTheLastWriterCloses) {
  PosixProcesses processes;
  // More than a pipe holds, read before the child is waited for.
  auto big = shellRun(processes, "head -c 300000 /dev/zero");
  ASSERT_TRUE(big.task->launch());
  EXPECT_EQ(big.pipe->readDataToEndOfFile().size(), 300000u);
  big.task->waitUntilExit();

  // The shell ends first; its background child still writes into the same pipe.
  auto late = shellRun(processes, "(sleep 0.2; echo late) & echo early");
  ASSERT_TRUE(late.task->launch());
  EXPECT_EQ(text(late.pipe->readDataToEndOfFile()), "early\nlate\n");
}

TEST(LinuxProcessTest, ReleasedTaskLeavesNoZombie) {
  PosixProcesses processes;
  auto task = processes.makeProcess();
  task->setExecutableURL("/bin/true");
  ASSERT_TRUE(task->launch());
  pid_t pid = task->processIdentifier();
  task.reset();
  EXPECT_TRUE(lumaret::testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));

  auto never = processes.makeProcess();
  never->waitUntilExit();  // returns at once: nothing was launched
}

TEST(MainBundlePathTest, IsTheBundleHoldingTheExecutableOrElseItsFolder) {
  fs::path probe = BUNDLE_PATH_PROBE;
  EXPECT_EQ(lumaret::testing::shell("'" + probe.string() + "'"), fs::canonical(probe).parent_path().string());

  lumaret::testing::TempFolder scratch("lumaret-bundle");
  fs::path bundle = scratch.path() / "Lumaret.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::copy_file(probe, bundle / "Contents" / "MacOS" / "Lumaret", fs::copy_options::overwrite_existing);
  EXPECT_EQ(lumaret::testing::shell("'" + (bundle / "Contents" / "MacOS" / "Lumaret").string() + "'"),
            fs::canonical(bundle).string());
}

}  // namespace
}  // namespace lumaret::platform::posix

#include "platform/linux/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumaret::platform::linuxos {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string systemError(int code) { return std::system_category().message(code); }

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

ChildProcess::LaunchResult ChildProcess::launch(const std::string& executable,
                                                const std::vector<std::string>& arguments,
                                                bool pipeStandardOutput) {
  LaunchResult result;
  SpawnSetup setup;

  // The application may block or ignore signals for its own handling (termination signals,
  // SIGPIPE); a child must not inherit that.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  UniqueFd readEnd, writeEnd;
  if (pipeStandardOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.error = executable + ": cannot create a pipe: " + systemError(errno);
      return result;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // dup2 onto descriptor 1 clears close-on-exec for the child's copy only.
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (missing file, no permission) as its result.
  int rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) {
    result.error = executable + ": " + systemError(rc);
    return result;
  }
  // Only the child may hold the write end, or the reader would never see the end of the output.
  writeEnd.reset();
  result.process.reset(new ChildProcess(pid, std::move(readEnd)));
  return result;
}

ChildProcess::~ChildProcess() {
  if (waitStatus_) return;
  pid_t pid = pid_;
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::string ChildProcess::readStandardOutputToEnd() {
  std::string data;
  if (!standardOutput_.valid()) return data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(standardOutput_.get(), buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return data;
}

int ChildProcess::waitUntilExit() {
  if (!waitStatus_) {
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    waitStatus_ = rc == pid_ ? status : -1;
  }
  return *waitStatus_;
}

ShellRun runShell(const std::string& commandLine) {
  ShellRun run;
  auto launched = ChildProcess::launch("/bin/sh", {"-c", commandLine}, true);
  if (!launched.process) {
    run.error = launched.error;
    return run;
  }
  run.launched = true;
  // Read before waiting: a child whose output fills the pipe would otherwise never end.
  run.output = launched.process->readStandardOutputToEnd();
  run.status = launched.process->waitUntilExit();
  return run;
}

int killWithSigkill(const std::string& pid) {
  auto launched = ChildProcess::launch("/bin/kill", {"-9", pid}, false);
  if (!launched.process) return -1;
  return launched.process->waitUntilExit();
}

std::optional<std::string> mainBundlePath() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  std::filesystem::path folder = executable.parent_path();
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return folder.parent_path().parent_path().string();
  }
  return folder.string();
}

}  // namespace lumaret::platform::linuxos

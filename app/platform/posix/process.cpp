#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "executable.h"

extern char** environ;

namespace lumaret::platform::posix {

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

PipeEnds openPipe() {
  PipeEnds ends;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ends.error = errno;
    return ends;
  }
  ends.reading.reset(fds[0]);
  ends.writing.reset(fds[1]);
  return ends;
}

std::string readToEnd(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return data;
    }
  }
}

namespace {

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
                                                int standardOutput) {
  SpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // dup2 onto descriptor 1 clears close-on-exec for the child's copy only.
  if (standardOutput >= 0) posix_spawn_file_actions_adddup2(&setup.actions, standardOutput, STDOUT_FILENO);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  LaunchResult result;
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (missing file, no permission) as its result.
  int rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) {
    result.error = rc;
  } else {
    result.process.reset(new ChildProcess(pid));
  }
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

namespace {

class PosixPipe final : public Pipe {
 public:
  PosixPipe() : ends_(openPipe()) {}

  Data readDataToEndOfFile() override {
    if (!ends_.reading.valid()) return {};
    std::string text = readToEnd(ends_.reading.get());
    return Data(text.begin(), text.end());
  }

  int error() const { return ends_.error; }
  int writingEnd() const { return ends_.writing.get(); }
  void closeWritingEnd() { ends_.writing.reset(); }

 private:
  PipeEnds ends_;
};

class PosixProcess final : public Process {
 public:
  void setExecutableURL(const Path& url) override { executable_ = url.string(); }
  void setArguments(std::vector<std::string> arguments) override { arguments_ = std::move(arguments); }
  void setStandardOutput(std::shared_ptr<Pipe> pipe) override {
    standardOutput_ = std::dynamic_pointer_cast<PosixPipe>(std::move(pipe));
  }

  Status launch() override {
    if (child_)
      return Unexpected(Error{"NSPOSIXErrorDomain", EALREADY, "The process has already been launched."});
    Status status;
    if (standardOutput_ && standardOutput_->error() != 0) {
      status = Unexpected(failure(standardOutput_->error()));
    } else {
      auto launched =
          ChildProcess::launch(executable_, arguments_, standardOutput_ ? standardOutput_->writingEnd() : -1);
      if (launched.process) {
        child_ = std::move(launched.process);
      } else {
        status = Unexpected(failure(launched.error));
      }
    }
    // Only the child may keep a writing end: the reader would wait forever for ours. Also after a
    // failed launch, so that a reader gets an empty result instead of waiting.
    if (standardOutput_) standardOutput_->closeWritingEnd();
    return status;
  }

  void waitUntilExit() override {
    if (child_) child_->waitUntilExit();
  }

  int processIdentifier() const override { return child_ ? child_->processIdentifier() : 0; }

 private:
  Error failure(int code) const {
    Error error = posixError(code);
    error.localizedDescription += " (" + executable_ + ")";
    return error;
  }

  std::string executable_;
  std::vector<std::string> arguments_;
  std::shared_ptr<PosixPipe> standardOutput_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace

std::unique_ptr<Process> PosixProcesses::makeProcess() { return std::make_unique<PosixProcess>(); }

std::shared_ptr<Pipe> PosixProcesses::makePipe() { return std::make_shared<PosixPipe>(); }

void PosixCurrentProcess::writeStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PosixCurrentProcess::exit(int status) {
  std::fflush(stdout);
  std::exit(status);
}

std::string ExecutableBundle::bundlePath() { return mainBundlePath().value_or(""); }

std::optional<std::string> mainBundlePath() {
  Path executable = executable_path();
  if (executable.empty()) return std::nullopt;
  // Outside a bundle, the executable's own folder stands for it.
  return bundle_folder(executable).value_or(executable.parent_path()).string();
}

}  // namespace lumaret::platform::posix

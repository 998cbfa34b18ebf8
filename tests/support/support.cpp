#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "support/locks.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_folder.h"
#include "support/wait.h"

extern char** environ;

namespace lumaret::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot create a temporary folder " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A test may have taken the write bit from a folder inside: give it back so all can go.
  for (auto it =
           fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
  // A /proc file of a process that ends while it is read fails with ESRCH, which the stream
  // buffer throws from its iterator; read() instead stops there with what it has.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  return text;
}

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  return eventually([&] { return portAccepts(port); }, limit, 50ms);
}

bool waitForFile(const fs::path& path, std::chrono::milliseconds limit) {
  return eventually([&] { return fs::exists(path); }, limit, 20ms);
}

bool waitForText(const fs::path& path, const std::string& text, std::chrono::milliseconds limit) {
  return eventually([&] { return readFile(path).find(text) != std::string::npos; }, limit, 20ms);
}

MachineLock::MachineLock(const char* file) : fd_(::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  // A test that gave up root (the GNOME session's) shares the lock with those that did not:
  // flock needs no write access, and the file is left open to everyone.
  if (fd_ < 0 && errno == EACCES) fd_ = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) ::fchmod(fd_, 0666);
  if (fd_ < 0)
    throw std::runtime_error(std::string("cannot open the lock file ") + file + ": " + std::strerror(errno));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("cannot lock ") + file + ": " + std::strerror(error));
    }
  }
}

MachineLock::~MachineLock() { ::close(fd_); }

Process::Process(const std::vector<std::string>& argv, const SpawnOptions& options)
    : group_(options.ownGroup) {
  if (argv.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  if (!options.output.empty()) {
    const int mode = O_WRONLY | O_CREAT | (options.append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(), mode, 0644);
    if (!options.errors.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, options.errors.c_str(), mode, 0644);
    } else if (!options.errorsToTest) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
  }
  if (options.passFd >= 0 && options.asFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.passFd, options.asFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The test's threads may block signals: the program starts with none blocked.
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : options.environment)
      replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp, args;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  pid_ = pid;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = other.status_;
  }
  return *this;
}

std::optional<int> Process::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  eventually([&] { return poll().has_value(); }, limit, 10ms);
  return poll();
}

std::optional<int> Process::stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ > 0 && !poll()) ::kill(group_ ? -pid_ : pid_, signal);
  wait(grace);
  kill();
  return status_;
}

void Process::kill() {
  if (pid_ <= 0) return;
  if (!poll()) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (group_) {
    // The program is gone; helpers it left in its group go too.
    ::kill(-pid_, SIGKILL);
  }
  pid_ = -1;
}

SmallDisk::SmallDisk(const fs::path& at, int megabytes) : at_(at) {
  std::error_code error;
  fs::create_directories(at_, error);
  if (error) {
    error_ = "cannot create " + at_.string() + ": " + error.message();
    return;
  }
  const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::string("mounting a small file system needs root: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool SmallDisk::fillUntil(std::uint64_t leftBytes, const std::string& fileName) {
  struct statvfs space {};
  if (!mounted_ || ::statvfs(at_.c_str(), &space) != 0) return false;
  const std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
  if (available < leftBytes) return false;
  std::ofstream out(at_ / fileName, std::ios::binary);
  out << std::string(available - leftBytes, 'x');
  out.close();
  return static_cast<bool>(out);
}

pid_t Process::release() { return std::exchange(pid_, -1); }

int runProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Process process(argv, options);
  if (!process.started()) return -1;
  // No deadline: the program's own end is the event.
  std::optional<int> status;
  while (!(status = process.wait(std::chrono::hours(1)))) {
  }
  return *status;
}

std::string readProgramOutput(const std::vector<std::string>& argv, int* status) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    if (status) *status = -1;
    return {};
  }
  SpawnOptions options;
  options.passFd = ends[1];
  options.asFd = 1;
  Process process(argv, options);
  ::close(ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int result = -1;
  if (process.started()) {
    std::optional<int> s;
    while (!(s = process.wait(std::chrono::hours(1)))) {
    }
    result = *s;
  }
  if (status) *status = result;
  return output;
}

}  // namespace lumaret::testing

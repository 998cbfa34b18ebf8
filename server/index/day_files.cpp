#include "index/day_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumaret::server {

namespace fs = std::filesystem;

namespace {

// Errors that say something about the machine (the disk, the process's limits), not about
// the record: every later record would meet them too.
bool is_machine_errno(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO || err == EMFILE || err == ENFILE ||
         err == ENOMEM;
}

// Errors of one file's access that can pass when the user mends the file.
bool is_access_errno(int err) { return err == EACCES || err == EPERM || err == ENAMETOOLONG; }

// Closes the descriptor when the scope ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file of a day folder for reading, without blocking and never through a link, and
// reads its status.
Expected<int, Failure> open_day_file(const fs::path& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Unexpected(Failure{FailureKind::RECORD, path.string() + " is a symbolic link"});
    return Unexpected(errno_failure("cannot open " + path.string(), err));
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Unexpected(errno_failure("cannot read " + path.string(), err));
  }
  return fd;
}

std::string identity_of(const struct stat& st) {
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

Failure errno_failure(const std::string& what, int err) {
  const std::string message = what + ": " + std::strerror(err);
  if (is_machine_errno(err)) return {FailureKind::PASS, "[INDEXER] " + message};
  if (is_access_errno(err)) return {FailureKind::KEPT, message};
  return {FailureKind::RECORD, message};
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Expected<void, Failure> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  const int err = errno;
  return Unexpected(errno_failure("cannot remove " + path.string(), err));
}

Expected<DayFile, Failure> read_record_file(const fs::path& path) {
  struct stat st {};
  Expected<int, Failure> opened = open_day_file(path, st);
  if (!opened) return Unexpected(opened.error());
  Fd fd{*opened};
  if (!S_ISREG(st.st_mode))
    return Unexpected(Failure{FailureKind::RECORD, path.string() + " is not a regular file"});
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_RECORD_BYTES)
    return Unexpected(Failure{FailureKind::RECORD, "page record of " + std::to_string(st.st_size) +
                                                       " bytes exceeds the limit of " +
                                                       std::to_string(MAX_RECORD_BYTES) + " bytes"});
  DayFile out{std::string(static_cast<std::size_t>(st.st_size), '\0'), identity_of(st),
              static_cast<std::uintmax_t>(st.st_size)};
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t n = ::read(fd.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return Unexpected(errno_failure("cannot read " + path.string(), err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

Expected<DayFile, Failure> stat_screenshot(const fs::path& path) {
  struct stat st {};
  Expected<int, Failure> opened = open_day_file(path, st);
  if (!opened) return Unexpected(opened.error());
  Fd fd{*opened};
  return DayFile{"", identity_of(st), static_cast<std::uintmax_t>(st.st_size)};
}

}  // namespace lumaret::server

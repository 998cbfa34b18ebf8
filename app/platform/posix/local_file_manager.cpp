#include "platform/posix/local_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/user_folders.h"

namespace lumaret::platform {

namespace {

Error errorFrom(const std::error_code& code) { return posixError(code.value() ? code.value() : EIO); }

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Unexpected(posixError(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return Status();
}

// Creates or truncates the file, readable by its owner only.
Status replaceFile(const std::string& path, std::string_view contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(posixError(errno));
  Status status = writeAll(fd, contents);
  if (::close(fd) != 0 && status.has_value()) status = Unexpected(posixError(errno));
  return status;
}

class LocalFileHandle final : public FileHandle {
 public:
  explicit LocalFileHandle(int fd) : fd_(fd) {}
  ~LocalFileHandle() override { closeFile(); }

  std::uint64_t seekToEndOfFile() override {
    off_t offset = fd_ >= 0 ? ::lseek(fd_, 0, SEEK_END) : -1;
    return offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
  }
  Status writeData(std::string_view data) override {
    if (fd_ < 0) return Unexpected(posixError(EBADF));
    return writeAll(fd_, data);
  }
  void closeFile() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

Result<Path> LocalFileManager::urlForDirectory(SearchPathDirectory, SearchPathDomainMask, bool create) {
  Path folder = posix::dataHome();
  if (create) {
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return Unexpected(errorFrom(code));
  }
  return folder;
}

Status LocalFileManager::createDirectory(const Path& url, bool withIntermediateDirectories) {
  // Folders made here are the owner's only: mkdir with 0700, never the default 0777.
  auto make = [](const Path& folder) -> Status {
    if (::mkdir(folder.c_str(), 0700) == 0) return Status();
    return Unexpected(posixError(errno));
  };
  if (!withIntermediateDirectories) return make(url);
  std::error_code code;
  if (std::filesystem::is_directory(url, code)) return Status();
  Path partial;
  for (const Path& part : url) {
    partial /= part;
    if (std::filesystem::is_directory(partial, code)) continue;
    if (Status made = make(partial); !made) {
      // Another thread or process may have made it meanwhile.
      if (made.error().code == EEXIST && std::filesystem::is_directory(partial, code)) continue;
      return made;
    }
  }
  return Status();
}

bool LocalFileManager::fileExistsAtPath(const std::string& path) {
  std::error_code code;
  return std::filesystem::exists(path, code);
}

bool LocalFileManager::createFileAtPath(const std::string& path, const Data* contents) {
  std::string_view bytes;
  if (contents) bytes = std::string_view(reinterpret_cast<const char*>(contents->data()), contents->size());
  return replaceFile(path, bytes).has_value();
}

Status LocalFileManager::writeData(const Data& data, const Path& url) {
  return replaceFile(url.string(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::unique_ptr<FileHandle> LocalFileManager::fileHandleForWritingAtPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<LocalFileHandle>(fd);
}

Status LocalFileManager::moveItem(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected(posixError(errno));
  return Status();
}

Result<FileAttributes> LocalFileManager::attributesOfItemAtPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Unexpected(posixError(errno));
  return FileAttributes{static_cast<std::uint64_t>(info.st_size),
                        std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                        static_cast<std::uint64_t>(info.st_ino)};
}

Result<std::string> LocalFileManager::contentsAtPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(posixError(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error = posixError(errno);
      ::close(fd);
      return Unexpected(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FileSystemAttributes> LocalFileManager::attributesOfFileSystemForPath(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return Unexpected(posixError(errno));
  return FileSystemAttributes{std::uint64_t(info.f_blocks) * info.f_frsize,
                              std::uint64_t(info.f_bavail) * info.f_frsize};
}

Status LocalFileManager::setPosixPermissions(const Path& url, unsigned mode) {
  if (::chmod(url.c_str(), static_cast<mode_t>(mode)) != 0) return Unexpected(posixError(errno));
  return Status();
}

Status LocalFileManager::removeItem(const Path& url) {
  if (::unlink(url.c_str()) != 0) return Unexpected(posixError(errno));
  return Status();
}

}  // namespace lumaret::platform

#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumaret {

std::string_view FileWriteError::what() const {
  switch (step) {
    case Step::create:
      return "cannot create";
    case Step::write:
      return "cannot write";
    case Step::rename:
      break;
  }
  return "cannot rename";
}

Expected<void, FileWriteError> replace_file(const std::filesystem::path& target,
                                            const std::filesystem::path& temporary, std::string_view bytes,
                                            const FileWriteOptions& options) {
  using Step = FileWriteError::Step;
  const auto fail = [&](Step step, int code) {
    ::unlink(temporary.c_str());
    return Unexpected(FileWriteError{step, code});
  };
  // A fresh file: one left over keeps its own modes and links.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return Unexpected(FileWriteError{Step::create, errno});
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return Unexpected(FileWriteError{Step::create, errno});
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return fail(Step::write, code);
    }
    done += static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(Step::write, code);
  }
  if (::close(fd) != 0) return fail(Step::write, errno);
  if (options.before_rename) options.before_rename();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(Step::rename, errno);
  if (options.sync) {
    // The rename itself survives a crash only once the folder is written.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

}  // namespace lumaret

#pragma once
// A file replaced whole or not at all: the bytes go to a temporary file in the same folder,
// which is flushed to disk and then renamed over the target. A reader, or a crash, sees the
// old file or the new one, never a part.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "expected.h"

namespace lumaret {

// Why a replacement failed: the step (so that each caller can word its own message) and the
// errno it failed with.
struct FileWriteError {
  enum class Step { create, write, rename } step;
  int code;

  // "cannot create", "cannot write" or "cannot rename".
  std::string_view what() const;
};

struct FileWriteOptions {
  // The new file's mode (before the umask).
  mode_t mode = 0600;
  // Whether to wait for the disk (the file, then the folder's entry): for files that must
  // survive a power cut, not for those a later pass can write again.
  bool sync = true;
  // Called between the temporary file's completion and the rename (crash tests stop there).
  std::function<void()> before_rename;
};

// Writes `bytes` to `temporary` and renames it to `target`. A file left at `temporary` by an
// earlier attempt is replaced, never written through (it may be a link). On failure the
// temporary file is removed and `target` is as it was.
Expected<void, FileWriteError> replace_file(const std::filesystem::path& target,
                                            const std::filesystem::path& temporary, std::string_view bytes,
                                            const FileWriteOptions& options = {});

}  // namespace lumaret

#include "executable.h"

namespace lumaret {

std::filesystem::path executable_path() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : executable;
}

std::optional<std::filesystem::path> bundle_folder(const std::filesystem::path& executable) {
  const std::filesystem::path macos = executable.parent_path(), contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || contents.parent_path().empty())
    return std::nullopt;
  return contents.parent_path();
}

}  // namespace lumaret

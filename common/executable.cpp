#include "executable.h"

namespace lumaret {

std::filesystem::path executable_path() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : executable;
}

}  // namespace lumaret

#include "base/resources.h"

#include <system_error>

#include "executable.h"

namespace lumaret::server {

std::string resource_folder(const std::filesystem::path& executable) {
  if (auto bundle = bundle_folder(executable)) {
    const std::filesystem::path resources = *bundle / "Contents" / "Resources";
    std::error_code ec;
    if (std::filesystem::is_directory(resources, ec)) return resources.string();
  }
  return "..";
}

std::string resource_folder() { return resource_folder(executable_path()); }

std::string get_path(std::string_view name) {
  return (std::filesystem::path(resource_folder()) / name).string();
}

}  // namespace lumaret::server

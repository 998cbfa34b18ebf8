// A real file system that is really small, for the tests of a full disk: a tmpfs mounted in a
// mount namespace of the calling thread's own, so nothing outside the test sees it, and
// unmounted when it goes. Mounting needs root (CAP_SYS_ADMIN).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumaret::testing {

class SmallDisk {
 public:
  // Makes the folder `at` and mounts a tmpfs of `megabytes` (mode 0700) on it.
  SmallDisk(const std::filesystem::path& at, int megabytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return at_; }
  // Fills it with one file until only `leftBytes` stay free; false when that cannot be done.
  bool fillUntil(std::uint64_t leftBytes, const std::string& fileName = "filler");

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace lumaret::testing

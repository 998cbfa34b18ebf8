// A real file system that is really small, for the tests of a full disk: a tmpfs mounted in a
// mount namespace of the calling thread's own, so nothing outside the test sees it, and
// unmounted when it goes. Mounting needs root (CAP_SYS_ADMIN).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace lumaret::testing {

class SmallDisk {
 public:
  // Makes the folder `at` and mounts a tmpfs of `megabytes` (mode 0700) on it.
  SmallDisk(const std::filesystem::path& at, int megabytes) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace lumaret::testing

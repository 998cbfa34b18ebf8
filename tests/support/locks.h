// Machine-wide locks for what only one test may use at a time, whichever build tree or
// worktree runs it: ctest's RESOURCE_LOCK keeps tests of one ctest run apart, these flock(2)
// locks keep separate runs apart too. Held from construction to destruction.
//
// Whoever needs both takes the desktop lock first, then the port lock, so that two holders
// never wait on each other.
#pragma once

namespace lumaret::testing {

// Whoever binds 127.0.0.1:5000 on this machine holds this lock while using it.
inline constexpr const char* kPort5000LockFile = "/tmp/lumaret-port5000.lock";
// Whoever starts real browsers on a private desktop holds this one: two such desktops at once
// starve each other on a small machine.
inline constexpr const char* kDesktopLockFile = "/tmp/lumaret-desktop.lock";

class MachineLock {
 public:
  // Waits for the lock; throws std::runtime_error when the lock file cannot be opened.
  explicit MachineLock(const char* file);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

class PortLock : public MachineLock {
 public:
  PortLock() : MachineLock(kPort5000LockFile) {}
};

class DesktopLock : public MachineLock {
 public:
  DesktopLock() : MachineLock(kDesktopLockFile) {}
};

}  // namespace lumaret::testing

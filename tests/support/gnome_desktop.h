// A private headless GNOME session for tests and benchmarks: GNOME Shell on Wayland with a
// virtual monitor, its own session bus and an empty stand-in system bus, the accessibility bus
// switched on, Lumaret's Shell extension from the build tree, and native Wayland browsers on
// demand. The shell refuses to run as root: a test that runs as root first moves itself into a
// loopback-only network namespace and becomes an unprivileged user (becomeUnprivileged).
// Every process it starts runs in its own process group and is ended by that id; a running
// session holds the machine's desktop lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/locks.h"
#include "support/process.h"

namespace lumaret::testing {

class GnomeDesktop {
 public:
  GnomeDesktop() = default;
  ~GnomeDesktop() { stop(); }
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  // The programs the session needs that are not installed; empty when all are.
  static std::vector<std::string> missingPrograms();

  // For a test that runs as root: a new network namespace with only loopback, then the user
  // nobody for this whole process (call before any thread starts). A test that is not root
  // only gets the namespace when user namespaces allow it. False with the reason.
  static bool becomeUnprivileged(std::string* error);

  struct Options {
    int width = 1280;
    int height = 800;
    // The extension folder as the build holds it; the session loads a copy whose list of
    // callers also names `extraCallers` (a test binary that calls the extension itself).
    std::string extensionDir;
    std::vector<std::string> extraCallers;
  };
  // Waits for the desktop lock and brings the session up, with the overview closed; points this
  // process's WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_* and HOME at it.
  bool start(const Options& options, std::string* error);
  void stop();

  const std::string& home() const { return home_; }
  pid_t shellPid() const { return shellPid_; }

  // Runs JavaScript in the shell (opened to the test by the session's test extension); its
  // result as text, or nothing when it threw.
  std::optional<std::string> eval(const std::string& script);

  // Native Wayland browsers.
  pid_t launchChromium(const std::string& url, int width, int height,
                       const std::string& profileName = "chromium");
  pid_t launchFirefox(const std::string& url, const std::string& profileName = "firefox");

  pid_t launch(const std::vector<std::string>& argv, const std::string& logName,
               const std::vector<std::string>& environment = {});
  void end(pid_t pid);
  int run(const std::vector<std::string>& argv);

  static bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

 private:
  Process spawn(const std::vector<std::string>& argv, const std::string& logName, int passFd = -1,
                const std::vector<std::string>& environment = {});
  pid_t keep(Process process);
  std::string busAddress(const std::vector<std::string>& argv, const std::string& logName);

  std::unique_ptr<DesktopLock> lock_;
  std::vector<Process> children_;
  std::string root_;
  std::string home_;
  pid_t shellPid_ = -1;
};

}  // namespace lumaret::testing

// A private headless Wayland session for the desktop tests: the test process moves into a
// network namespace with only loopback, takes the machine's desktop (and port 5000) locks, and
// becomes an unprivileged user (compositors refuse root); then a stand-in system bus, a session
// bus, the accessibility bus with accessibility on, and the compositor (KWin or sway) headless.
// Every program it starts is ended with it. Needs root to start (it gives root up for good).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/locks.h"
#include "support/process.h"

namespace lumaret::testing {

class WaylandSession {
 public:
  enum class Compositor { kwin, sway };

  WaylandSession() = default;
  ~WaylandSession() { stop(); }
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // Why this machine cannot run the session (not root, a program missing); empty when it can.
  static std::string cannotRun(Compositor compositor);

  // Brings the session up; false with the reason. Call before starting any thread.
  bool start(Compositor compositor, int width, int height, std::string* error);
  void stop();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path dataHome() const { return root_ / "home/.local/share"; }
  std::filesystem::path logs() const { return root_ / "logs"; }

  // Real browsers as native Wayland clients; the pid of the main process, or -1.
  pid_t launchChromium(const std::string& url, int width, int height,
                       const std::string& profile = "chromium");
  // A new window of the Chromium already running with `profile`.
  bool openChromiumWindow(const std::string& url, const std::string& profile = "chromium");
  pid_t launchFirefox(const std::string& url, const std::string& profile = "firefox");

  // Any program with the session's environment (plus `environment`), ended with the session.
  pid_t launch(const std::vector<std::string>& argv, const std::string& logName,
               const std::vector<std::string>& environment = {});
  void end(pid_t pid);
  // Runs a program to its end with the session's environment; its exit status, or -1.
  int run(const std::vector<std::string>& argv);

  // Polls `ready` every 100 ms until it holds or `timeout` passes (a safety net: on a busy
  // machine the wait only gets longer).
  static bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

 private:
  Process spawn(const std::vector<std::string>& argv, const std::string& logName,
                const std::vector<std::string>& environment = {}, int passFd = -1);
  pid_t keep(Process process);
  std::string startBus(const std::vector<std::string>& argv, const std::string& logName);

  std::unique_ptr<DesktopLock> desktopLock_;
  std::unique_ptr<PortLock> portLock_;
  std::vector<Process> children_;
  std::filesystem::path root_;
};

}  // namespace lumaret::testing

// A private headless desktop for tests and benchmarks: Xvfb on a free display, a session bus,
// the accessibility bus with accessibility switched on, openbox, and real browsers on demand.
// Every process it starts runs in its own process group and is ended by that id when the
// desktop is stopped or destroyed. A running desktop holds the machine's desktop lock, so two
// such desktops (with their browsers) never run at once, whichever build started them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/locks.h"
#include "support/process.h"

namespace lumaret::testing {

class HeadlessDesktop {
 public:
  HeadlessDesktop() = default;
  ~HeadlessDesktop() { stop(); }
  HeadlessDesktop(const HeadlessDesktop&) = delete;
  HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

  // The programs the desktop needs that are not installed; empty when all are.
  static std::vector<std::string> missingPrograms();

  // Moves this process (and so everything it starts) into a new network namespace whose only
  // interface is loopback, switched on. Needs root or user namespaces; false with the reason.
  static bool enterLoopbackOnlyNetwork(std::string* error);

  // Waits for the desktop lock, brings the desktop up and points this process's DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, HOME and XDG_* folders at it. Call before
  // starting any thread. Fails (with the reason) when a program it needs is not installed.
  bool start(int width, int height, std::string* error);
  void stop();

  const std::string& home() const { return home_; }
  const std::string& display() const { return display_; }

  // Starts a browser on `url`; the pid of the browser's main process, or -1.
  pid_t launchChromium(const std::string& url, int x, int y, int width, int height,
                       const std::string& profileName = "chromium");
  // Opens `url` in a new window of the Chromium already running with `profileName`.
  bool openChromiumWindow(const std::string& url, const std::string& profileName = "chromium");
  // Opens `url` in a new tab of that Chromium's last active window.
  bool openChromiumTab(const std::string& url, const std::string& profileName = "chromium");
  // Raises and focuses an X window, then presses keys there ("ctrl+t"); false on failure.
  bool pressKeys(std::uint32_t window, const std::string& keys);
  // `extraPrefs` (user.js lines) are added to the profile's settings.
  pid_t launchFirefox(const std::string& url, const std::string& profileName = "firefox",
                      const std::string& extraPrefs = "");
  // The flags every Chromium of this desktop starts with (no first run, no network, no GPU).
  static std::vector<std::string> chromiumFlags();
  // The user.js lines every Firefox profile of these desktops starts with (no network, no
  // first-run pages).
  static std::string firefoxPrefs();
  // Private windows in the browser already running with `profileName`.
  bool openChromiumIncognitoWindow(const std::string& url, const std::string& profileName = "chromium");
  bool openFirefoxPrivateWindow(const std::string& url, const std::string& profileName = "firefox");

  // Polls `ready` every 50 ms until it holds or `timeout` passes (a safety net: on a busy
  // machine the wait only gets longer).
  static bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

  // Starts any program with the desktop's environment, ended like the desktop's own processes
  // (at the latest when the desktop stops); its pid, or -1.
  pid_t launch(const std::vector<std::string>& argv, const std::string& logName);
  // Ends one program that launch() started, now.
  void end(pid_t pid);

  // Runs a program to its end with the desktop's environment; its exit status, or -1.
  int run(const std::vector<std::string>& argv);

 private:
  // "chromium", its flags and the profile folder: what every Chromium command line begins with.
  std::vector<std::string> chromiumCommand(const std::string& profileName) const;
  Process spawn(const std::vector<std::string>& argv, const std::string& logName, int passFd = -1,
                int asFd = -1);
  // Keeps a started program to be ended with the desktop; its pid, or -1.
  pid_t keep(Process process);
  static void endChild(Process& child);

  std::unique_ptr<DesktopLock> lock_;
  std::vector<Process> children_;
  std::string root_;
  std::string home_;
  std::string display_;
  std::vector<std::string> env_;
};

}  // namespace lumaret::testing

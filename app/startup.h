#pragma once
// What one run of Lumaret stands on: a Platform value that names, family by family, the
// object serving it. A real run has the machine's services (platform/posix/) with the X11
// desktop and the Qt shell (platform/linux/) when a display answers, else no desktop and a
// headless shell; the demo scene puts the simulated desktop (platform/sim/) in the desktop's
// place. Nothing here is installed: main installs platform() for the run.
#include <memory>
#include <optional>

#include "platform/foundation.h"
#include "platform/platform.h"
#include "platform/posix/empty_desktop.h"
#include "platform/posix/headless_shell.h"
#include "platform/posix/posix_services.h"

namespace lumaret {

namespace linuxdesk {
class LinuxDesktop;
}
namespace qtshell {
class QtShell;
}
namespace gnome {
class GnomeDesktop;
}
namespace kwin {
class KWinDesktop;
}
namespace wlroots {
class WlrootsDesktop;
}
namespace platform::sim {
class SimDesktop;
}

// The bundle identifier the application gives itself.
inline constexpr const char* kBundleIdentifier = "app.lumaret.Lumaret";

struct StartupOptions {
  // Run on the simulated desktop described by this scene file.
  std::optional<platform::Path> sceneFile;
  // Every log record to standard error too, not only the errors.
  bool verbose = false;
};

class RunPlatform {
 public:
  // The parts of this run, assembled. An error when the scene cannot be loaded or the X display
  // that answered a moment ago no longer does.
  static platform::Result<std::unique_ptr<RunPlatform>> assemble(const StartupOptions& options);
  ~RunPlatform();
  RunPlatform(const RunPlatform&) = delete;
  RunPlatform& operator=(const RunPlatform&) = delete;

  const platform::Platform& platform() const { return platform_; }
  // The demo scene's desktop; null on a real run.
  platform::sim::SimDesktop* scene() { return scene_.get(); }
  // Ends every task and waits for them, while platform() is still installed: tasks may reach
  // the families while they wind down. The destructor does it too, as a last resort.
  void cancelTasks() { services_.cancelTasks(); }

 private:
  explicit RunPlatform(const StartupOptions& options);
  // The status item's shell for a desktop with a tray (X11, KWin, sway): Qt's when built.
  void addStatusItemShell(platform::Platform& p, bool wayland);

  platform::posix::PosixServices services_;
  std::unique_ptr<platform::sim::SimDesktop> scene_;
  std::unique_ptr<linuxdesk::LinuxDesktop> desktop_;
  std::unique_ptr<gnome::GnomeDesktop> gnomeDesktop_;
  std::unique_ptr<kwin::KWinDesktop> kwinDesktop_;
  std::unique_ptr<wlroots::WlrootsDesktop> wlrootsDesktop_;
  platform::posix::EmptyDesktop noDesktop_;
  std::unique_ptr<qtshell::QtShell> qtShell_;
  std::unique_ptr<platform::posix::HeadlessShell> headlessShell_;
  platform::Platform platform_;
};

}  // namespace lumaret

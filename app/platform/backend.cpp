#include "backend.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "linux/process.h"
#include "log.h"
#include "sim/sim_desktop.h"
#include "sim/sim_scene.h"
#include "sim/sim_shell.h"
#ifdef LUMARET_HAVE_LINUX_DESKTOP
#include "linux/desktop_files.h"
#include "linux/linux_backend.h"
#endif
#ifdef LUMARET_HAVE_QT_SHELL
#include "linux/qt_shell.h"
#endif

namespace lumaret::platform {

namespace {
class SimBackend final : public InstalledBackend {
 public:
  SimBackend() : desktop(sim::SimDesktop::Options{.systemClock = true}) {}
  sim::SimDesktop* simulatedBase() override { return &desktop; }
  sim::SimDesktop desktop;
};

// A desktop backend with the machine's processes over it, and the shell's services
// (status item, alerts, workspace, login item, permissions) run headless: what they
// would show is written to standard error.
class WithMachineProcesses final : public InstalledBackend {
 public:
  WithMachineProcesses(std::shared_ptr<InstalledBackend> desktop, bool executableBundle, bool realDesktop,
                       bool verboseLog)
      : log_(verboseLog),
        desktop_(std::move(desktop)),
        processes_(executableBundle),
        shell_(*desktop_->simulatedBase(), sim::SimShell::Options{.headless = true}) {
    // Over the simulated desktop's sink, which would keep every record for good.
    platform::install<LogSink>(&log_);
#ifdef LUMARET_HAVE_QT_SHELL
    // On a real desktop the shell shows itself: tray icon, alerts, the desktop's files.
    if (realDesktop) {
      qtShell_ = std::make_unique<qtshell::QtShell>(qtshell::QtShell::Options{.x11Capture = true});
      qtShell_->install();
      return;
    }
#endif
    shell_.install();
#ifdef LUMARET_HAVE_LINUX_DESKTOP
    // The user's settings outlive a run on a real desktop; a scene keeps them in memory.
    if (realDesktop) {
      settings_ = std::make_unique<linuxdesk::SettingsFile>(linuxdesk::SettingsFile::defaultLocation());
      platform::install<UserDefaults>(settings_.get());
    }
#endif
    (void)realDesktop;
  }
  sim::SimDesktop* simulatedBase() override { return desktop_->simulatedBase(); }

 private:
  // First, so that it outlives the desktop, which may still log while it winds down.
  ApplicationLogSink log_;
  std::shared_ptr<InstalledBackend> desktop_;
  linuxos::MachineProcessFamilies processes_;
  sim::SimShell shell_;
#ifdef LUMARET_HAVE_LINUX_DESKTOP
  std::unique_ptr<linuxdesk::SettingsFile> settings_;
#endif
#ifdef LUMARET_HAVE_QT_SHELL
  std::unique_ptr<qtshell::QtShell> qtShell_;
#endif
};

Result<std::shared_ptr<InstalledBackend>> installDesktopBackend(const BackendOptions& options, bool* realDesktop) {
#ifdef LUMARET_HAVE_LINUX_DESKTOP
  // A scene asks for the simulated desktop; otherwise a reachable X display is archived.
  if (!options.sceneFile && linuxdesk::displayAvailable()) {
    *realDesktop = true;
    return linuxdesk::installLinuxBackend();
  }
#endif
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!options.sceneFile && wayland && *wayland)
    std::cerr << "Lumaret: this Wayland session has no X11 display (XWayland): windows cannot be captured here, "
                 "so Lumaret runs without a desktop to archive."
              << std::endl;
  auto backend = std::make_shared<SimBackend>();
  // The folder of the machine's user serves unless the scene names another.
  LocalFileManager local;
  if (auto support = local.urlForDirectory(SearchPathDirectory::applicationSupportDirectory,
                                           SearchPathDomainMask::userDomainMask, false))
    backend->desktop.setApplicationSupportFolder(support.value());
  // So is the bundle that holds this executable.
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) backend->desktop.setBundlePath(executable.parent_path().parent_path().parent_path().string());
  if (options.sceneFile) {
    if (Status loaded = sim::loadSceneFile(backend->desktop, *options.sceneFile); !loaded) return loaded.error();
  }
  backend->desktop.install();
  return std::shared_ptr<InstalledBackend>(backend);
}
}  // namespace

Result<std::shared_ptr<InstalledBackend>> installBackend(const BackendOptions& options) {
  bool realDesktop = false;
  auto desktop = installDesktopBackend(options, &realDesktop);
  if (!desktop) return desktop;
  // A scene says where its bundle is; a real run uses the bundle it was started from.
  return std::shared_ptr<InstalledBackend>(
      std::make_shared<WithMachineProcesses>(desktop.value(), !options.sceneFile, realDesktop, options.verbose));
}

}  // namespace lumaret::platform

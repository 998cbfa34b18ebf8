#include "backend.h"

#include <filesystem>

#include "linux/process.h"
#include "sim/sim_desktop.h"
#include "sim/sim_scene.h"
#include "sim/sim_shell.h"
#ifdef LUMARET_HAVE_LINUX_DESKTOP
#include "linux/linux_backend.h"
#endif

namespace lumaret::platform {

namespace {
class SimBackend final : public InstalledBackend {
 public:
  SimBackend() : desktop(sim::SimDesktop::Options{.systemClock = true, .echoLog = true}) {}
  sim::SimDesktop* simulatedBase() override { return &desktop; }
  sim::SimDesktop desktop;
};

// A desktop backend with the machine's processes over it, and the shell's services
// (status item, alerts, workspace, login item, permissions) run headless: what they
// would show is written to standard error.
class WithMachineProcesses final : public InstalledBackend {
 public:
  WithMachineProcesses(std::shared_ptr<InstalledBackend> desktop, bool executableBundle)
      : desktop_(std::move(desktop)),
        processes_(executableBundle),
        shell_(*desktop_->simulatedBase(), sim::SimShell::Options{.headless = true}) {
    shell_.install();
  }
  sim::SimDesktop* simulatedBase() override { return desktop_->simulatedBase(); }

 private:
  std::shared_ptr<InstalledBackend> desktop_;
  linuxos::MachineProcessFamilies processes_;
  sim::SimShell shell_;
};

Result<std::shared_ptr<InstalledBackend>> installDesktopBackend(const BackendOptions& options) {
#ifdef LUMARET_HAVE_LINUX_DESKTOP
  // A scene asks for the simulated desktop; otherwise a reachable X display is archived.
  if (!options.sceneFile && linuxdesk::displayAvailable()) return linuxdesk::installLinuxBackend();
#endif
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
  auto desktop = installDesktopBackend(options);
  if (!desktop) return desktop;
  // A scene says where its bundle is; a real run uses the bundle it was started from.
  return std::shared_ptr<InstalledBackend>(
      std::make_shared<WithMachineProcesses>(desktop.value(), !options.sceneFile));
}

}  // namespace lumaret::platform

#include "backend.h"

#include "linux/process.h"
#include "sim/sim_desktop.h"
#include "sim/sim_scene.h"
#ifdef LUMARET_HAVE_LINUX_DESKTOP
#include "linux/linux_backend.h"
#endif

namespace lumaret::platform {

namespace {
class SimBackend final : public InstalledBackend {
 public:
  SimBackend() : desktop(sim::SimDesktop::Options{.systemClock = true, .echoLog = true}) {}
  sim::SimDesktop desktop;
};

// A desktop backend with the machine's processes over it.
class WithMachineProcesses final : public InstalledBackend {
 public:
  WithMachineProcesses(std::shared_ptr<InstalledBackend> desktop, bool executableBundle)
      : desktop_(std::move(desktop)), processes_(executableBundle) {}

 private:
  std::shared_ptr<InstalledBackend> desktop_;
  linuxos::MachineProcessFamilies processes_;
};

Result<std::shared_ptr<InstalledBackend>> installDesktopBackend(const BackendOptions& options) {
#ifdef LUMARET_HAVE_LINUX_DESKTOP
  // A scene asks for the simulated desktop; otherwise a reachable X display is archived.
  if (!options.sceneFile && linuxdesk::displayAvailable()) return linuxdesk::installLinuxBackend();
#endif
  auto backend = std::make_shared<SimBackend>();
  if (options.sceneFile) {
    if (Status loaded = sim::loadSceneFile(backend->desktop, *options.sceneFile); !loaded) return loaded.error();
  } else {
    // Without a scene the folder of the machine's user serves.
    LocalFileManager local;
    if (auto support = local.urlForDirectory(SearchPathDirectory::applicationSupportDirectory,
                                             SearchPathDomainMask::userDomainMask, false))
      backend->desktop.setApplicationSupportFolder(support.value());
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

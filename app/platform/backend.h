#pragma once
// Start-up's one choice: which backend serves the platform families in this process.
#include <memory>
#include <optional>

#include "foundation.h"
#include "platform.h"

namespace lumaret::platform {

struct BackendOptions {
  // Run on the simulated desktop described by this scene file.
  std::optional<Path> sceneFile;
  // Every log record to standard error too, not only the errors.
  bool verbose = false;
};

// Keeps the installed backend alive; destroying it uninstalls the backend.
namespace sim {
class SimDesktop;
}

class InstalledBackend {
 public:
  virtual ~InstalledBackend() = default;
  // The simulated desktop that serves the families this backend does not implement
  // itself (main queue, clock, tasks, log...). Internal to the platform layer.
  virtual sim::SimDesktop* simulatedBase() = 0;
};

// Builds and installs the backend: the simulated desktop for a scene file; otherwise the
// real Linux desktop when an X display answers, else the simulated desktop on the
// machine's clock. Either way the application's log goes to the journal and standard error
// (ApplicationLogSink) and is kept nowhere in memory.
Result<std::shared_ptr<InstalledBackend>> installBackend(const BackendOptions& options);

}  // namespace lumaret::platform

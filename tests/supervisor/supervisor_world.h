// The supervisor's world for tests: the simulated desktop (log, bundle, application-support
// folder), scripted alerts, a recorded standard output, and a process family of the test's choice.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/sim/sim_alerts.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_process.h"
#include "supervisor/supervisor.h"
#include "support/temp_folder.h"

namespace lumaret::testing {

namespace fs = std::filesystem;

class SupervisorWorld {
 public:
  // `bundle` empty: a new bundle in the temporary folder holding an empty "server" file.
  SupervisorWorld(platform::Processes& processes, fs::path bundle = {}) {
    fs::create_directories(root_ / "support");
    if (bundle.empty()) {
      bundle = root_ / "Lumaret.app";
      fs::create_directories(bundle / "Contents" / "MacOS");
      std::ofstream(bundle / "Contents" / "MacOS" / "server").put('\n');
    }
    bundle_ = bundle;
    desktop.setApplicationSupportFolder(fs::canonical(root_ / "support"));
    desktop.setBundlePath(bundle_.string());
    platform::Platform world = desktop.platform();
    world.alerts = &alerts;
    world.currentProcess = &process;
    world.processes = &processes;
    installed_.emplace(world);
  }

  ~SupervisorWorld() {
    gServerProcess.store(nullptr);
    installed_.reset();
  }

  const fs::path& root() const { return root_; }
  std::string appDataPath() const { return fs::canonical(root_ / "support").string() + "/lumaret/AppData"; }
  std::string serverPath() const { return (bundle_ / "Contents" / "MacOS" / "server").string(); }

  // The clear texts of the supervisor's log lines.
  std::vector<std::string> utilsLog() { return desktop.log().messages("Utils"); }
  // "default: text" / "error: text", to check levels as well.
  std::vector<std::string> utilsLogWithLevels() {
    std::vector<std::string> lines;
    for (const auto& record : desktop.log().records()) {
      if (record.category != "Utils") continue;
      lines.push_back((record.level == platform::LogLevel::Error ? "error: " : "default: ") + record.message);
    }
    return lines;
  }

  platform::sim::SimDesktop desktop;
  platform::sim::SimAlertPanel alerts;
  platform::sim::SimCurrentProcess process;

 private:
  TempFolder scratch_{"lumaret-supervisor"};
  fs::path root_ = scratch_.path();
  fs::path bundle_;
  std::optional<platform::InstalledPlatform> installed_;
};

}  // namespace lumaret::testing

// The shell's world for tests: the simulated desktop with the shell's services, a
// recorded standard output, and child processes that are only recorded (no port has a
// listener, launches succeed).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_cycle.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_shell.h"
#include "shell/permissions_service.h"
#include "supervisor/supervisor.h"
#include "support/temp_folder.h"

namespace lumaret::testing {

namespace fs = std::filesystem;

// Records every child: its executable and arguments. Shell runs print nothing.
class RecordingProcesses final : public platform::Processes {
 public:
  struct Launch {
    std::string executable;
    std::vector<std::string> arguments;
  };

  std::unique_ptr<platform::Process> makeProcess() override { return std::make_unique<Child>(*this); }
  std::shared_ptr<platform::Pipe> makePipe() override { return std::make_shared<EmptyPipe>(); }

  std::vector<Launch> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  struct EmptyPipe final : platform::Pipe {
    platform::Data readDataToEndOfFile() override { return {}; }
  };
  class Child final : public platform::Process {
   public:
    explicit Child(RecordingProcesses& owner) : owner_(owner) {}
    void setExecutableURL(const platform::Path& url) override { launch_.executable = url.string(); }
    void setArguments(std::vector<std::string> arguments) override {
      launch_.arguments = std::move(arguments);
    }
    void setStandardOutput(std::shared_ptr<platform::Pipe>) override {}
    platform::Status launch() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.launches_.push_back(launch_);
      return platform::Status();
    }
    void waitUntilExit() override {}
    int processIdentifier() const override { return 999999; }

   private:
    RecordingProcesses& owner_;
    Launch launch_;
  };

  mutable std::mutex mutex_;
  std::vector<Launch> launches_;
};

class ShellWorld {
 public:
  ShellWorld() : shell(desktop) {
    fs::create_directories(root_ / "support");
    fs::create_directories(root_ / "Lumaret.app" / "Contents" / "MacOS");
    std::ofstream(root_ / "Lumaret.app" / "Contents" / "MacOS" / "server").put('\n');
    desktop.setApplicationSupportFolder(fs::canonical(root_ / "support"));
    desktop.setBundlePath((root_ / "Lumaret.app").string());
    desktop.setBundleIdentifier("app.lumaret.Lumaret");
    platform::Platform world = desktop.platform();
    shell.addTo(world);
    world.currentProcess = &process;
    world.processes = &processes;
    installed_.emplace(world);
    gShowScreenRecordingAlert = true;
  }

  ~ShellWorld() {
    pauseCapturing();
    desktop.tasks().cancelAll();
    gServerProcess.store(nullptr);
    installed_.reset();
  }

  // Moves the clock and runs what fell due on the main queue, as the main thread would.
  void advance(std::chrono::milliseconds by) {
    desktop.advance(by);
    desktop.runMainQueue();
  }

  std::vector<std::string> log(std::string_view category) { return desktop.log().messages(category); }
  // "default: text" / "error: text"
  std::vector<std::string> logWithLevels(std::string_view category) {
    std::vector<std::string> lines;
    for (const auto& record : desktop.log().records())
      if (record.category == category)
        lines.push_back((record.level == platform::LogLevel::Error ? "error: " : "default: ") +
                        record.message);
    return lines;
  }
  // Launches of the server executable (not the port queries).
  int serverLaunches() const {
    int n = 0;
    for (const auto& launch : processes.launches())
      if (launch.executable.ends_with("/Contents/MacOS/server")) ++n;
    return n;
  }
  std::string appDataPath() const { return fs::canonical(root_ / "support").string() + "/lumaret/AppData"; }

  platform::sim::SimDesktop desktop;
  platform::sim::SimShell shell;
  platform::sim::SimCurrentProcess process;
  RecordingProcesses processes;

 private:
  TempFolder scratch_{"lumaret-shell"};
  fs::path root_ = scratch_.path();
  std::optional<platform::InstalledPlatform> installed_;
};

}  // namespace lumaret::testing

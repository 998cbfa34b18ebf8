#include "supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/app_data.h"
#include "platform/app_kit.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "supervisor/port_queries.h"
#include "supervisor/text.h"
#include "utf8.h"

namespace lumaret {

std::atomic<std::shared_ptr<platform::Process>> gServerProcess;

namespace {

const platform::Logger& logger() {
  static const platform::Logger utils = platform::appLogger("Utils");
  return utils;
}

// Runs `commandLine` with "/bin/sh -c" and returns everything it printed. A shell that cannot be
// started prints nothing.
std::string runPortQuery(const char* commandLine) {
  auto task = platform::processes().makeProcess();
  task->setExecutableURL("/bin/sh");
  task->setArguments({"-c", commandLine});
  auto pipe = platform::processes().makePipe();
  task->setStandardOutput(pipe);
  platform::Status launched = task->launch();
  // Read before waiting: a child whose output fills the pipe would otherwise never end.
  platform::Data output = pipe->readDataToEndOfFile();
  if (launched) task->waitUntilExit();
  return std::string(output.begin(), output.end());
}

void killProcess(const std::string& pid) {
  auto task = platform::processes().makeProcess();
  task->setExecutableURL("/bin/kill");
  task->setArguments({"-9", pid});
  if (task->launch()) task->waitUntilExit();
}

}  // namespace

ServerLocation locateServerExecutable() {
  std::optional<platform::Path> appData = getAppDataFolder();
  if (!appData) {
    logger().log("Unable to get application support folder URL.");
    return {};
  }
  std::string appDataPath = appData->string();
  logger().log("appDataPath: %s", appDataPath);

  std::string bundlePath = platform::mainBundle().bundlePath();
  if (bundlePath.empty()) {
    std::fputs("Fatal error: Unable to locate the application bundle.\n", stderr);
    std::abort();
  }
  std::string serverPath = (platform::Path(bundlePath) / "Contents/MacOS" / "server").string();
  if (platform::fileManager().fileExistsAtPath(serverPath)) {
    logger().log("Server executable found at: %s", serverPath);
    return {serverPath, appDataPath};
  }
  logger().log("Server executable not found at: %s", serverPath);
  return {std::nullopt, appDataPath};
}

PortCheckOutcome checkPortOccupant() {
  std::string output = runPortQuery(kPortOccupantQuery);

  ServerLocation location = locateServerExecutable();
  if (!location.executablePath || !location.appDataPath) {
    logger().error("Server executable not found.");
    return PortCheckOutcome::abort;
  }
  if (!is_valid_utf8(output)) return PortCheckOutcome::abort;
  if (output.empty()) {
    logger().log("no current process using port 5000");
    return PortCheckOutcome::proceed;
  }
  // The whole output is compared: two or more listeners never count as our own server.
  if (trimWhitespaceAndNewlines(output) == trimWhitespaceAndNewlines(*location.executablePath)) {
    logger().log("lumaret server is already running, skip");
    return PortCheckOutcome::alreadyRunning;
  }

  platform::Alert alert;
  alert.messageText = "lumaret";
  alert.informativeText = "A process is running on port 5000. Do you want to kill it so lumaret can run?";
  alert.addButtonWithTitle("Yes");
  alert.addButtonWithTitle("No");
  alert.iconImageName = "AppIcon";
  if (alert.runModal() != platform::NSAlertFirstButtonReturn) return PortCheckOutcome::abort;

  stopServer();
  logger().log("killed the current process using port 5000");
  return PortCheckOutcome::proceed;
}

void startServer() {
  switch (checkPortOccupant()) {
    case PortCheckOutcome::abort:
      logger().error("user rejected to kill the process using port 5000, quit lumaret");
      platform::currentProcess().exit(1);
    case PortCheckOutcome::alreadyRunning:
      return;
    case PortCheckOutcome::proceed:
      break;
  }

  ServerLocation location = locateServerExecutable();
  if (!location.executablePath || !location.appDataPath) {
    logger().error("Server executable not found.");
    return;
  }

  std::shared_ptr<platform::Process> task = platform::processes().makeProcess();
  task->setExecutableURL(*location.executablePath);
  gServerProcess.store(task);
  platform::currentProcess().writeStandardOutput(*location.appDataPath + "\n");
  task->setArguments({"--appdata=" + *location.appDataPath});
  // Never read: the server writes what it has to say to its log file.
  task->setStandardOutput(platform::processes().makePipe());
  platform::Status launched = task->launch();
  if (!launched) {
    logger().error("Error starting server process: %@", launched.error());
    return;
  }
  if (std::shared_ptr<platform::Process> current = gServerProcess.load()) {
    logger().log("Server process (PID: %d) started.", current->processIdentifier());
  } else {
    logger().error("Failed to retrieve server process ID.");
  }
}

void stopServer() {
  std::string output = runPortQuery(kPortProcessQuery);
  if (!is_valid_utf8(output)) {
    platform::currentProcess().writeStandardOutput("Failed to get process list.\n");
  } else {
    size_t start = 0;
    while (start <= output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      std::string pid = output.substr(start, end - start);
      if (!pid.empty()) {
        platform::currentProcess().writeStandardOutput("Killing process with PID: " + pid + "\n");
        killProcess(pid);
      }
      start = end + 1;
    }
  }
  gServerProcess.store(nullptr);
}

}  // namespace lumaret

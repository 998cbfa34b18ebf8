// Runs startServer in a process of its own, for the tests of the paths that end the application.
//   supervisor_driver BUNDLE SUPPORT_FOLDER yes|no|none
// The simulated desktop serves the bundle path, the application-support folder, the log and the
// alert (answered as told); processes are real. Whether startServer returns or exits, the driver
// prints what happened to its standard output:
//   log: <default|error>: <message>     each supervisor log line
//   alert: <informative text>           each alert shown
//   stdout: <text>                      what the supervisor wrote to standard output
//   exit <status> | returned
#include <cstdio>
#include <string>

#include "platform/log.h"
#include "platform/posix/process.h"
#include "platform/sim/sim_alerts.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_process.h"
#include "supervisor/supervisor.h"

namespace sim = lumaret::platform::sim;
using namespace lumaret::platform;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: supervisor_driver BUNDLE SUPPORT_FOLDER yes|no|none\n");
    return 2;
  }
  sim::SimDesktop desktop;
  desktop.setBundlePath(argv[1]);
  desktop.setApplicationSupportFolder(argv[2]);
  sim::SimAlertPanel alerts;
  const std::string answer = argv[3];
  if (answer == "yes") alerts.queueResponse(NSAlertFirstButtonReturn);
  if (answer == "no") alerts.queueResponse(NSAlertSecondButtonReturn);
  posix::PosixProcesses processes;
  sim::SimCurrentProcess process;
  Platform world = desktop.platform();
  world.alerts = &alerts;
  world.processes = &processes;
  world.currentProcess = &process;
  InstalledPlatform installed(world);

  auto report = [&](const std::string& end) {
    for (const LogRecord& record : desktop.log().records()) {
      if (record.category != "Utils") continue;
      std::printf("log: %s: %s\n", record.level == LogLevel::Error ? "error" : "default",
                  record.message.c_str());
    }
    for (const Alert& alert : alerts.shown()) std::printf("alert: %s\n", alert.informativeText.c_str());
    std::printf("stdout: %s\n%s\n", process.standardOutput().c_str(), end.c_str());
    std::fflush(stdout);
  };
  process.onExit([&](int status) { report("exit " + std::to_string(status)); });

  lumaret::startServer();
  report("returned");
  // Released before the families go; the test kills any server this started.
  lumaret::gServerProcess.store(nullptr);
  return 0;
}

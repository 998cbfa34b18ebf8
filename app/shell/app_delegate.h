#pragma once
// The application's frame: the entry type, the delegate's start-up sequence, the login
// item, and the shutdown on SIGTERM and SIGINT.
#include <memory>

#include "platform/status_bar.h"
#include "shell/application_menu.h"

namespace lumaret {

class AppDelegate {
 public:
  AppDelegate() = default;
  // The start-up sequence. Main thread. Ends the process (status 0) for a second instance.
  void applicationDidFinishLaunching();

  std::shared_ptr<platform::StatusItem> statusBarItem;
  ApplicationMenu menu;
};

void registerLoginItem();
// SIGTERM, then SIGINT, reach shutdownOnSignal on the signal queue.
void installSignalHandlers();
// Writes the shutdown line, logs SIGTERM, stops the server and exits with status 0.
void shutdownOnSignal(int signal);

// The entry type: installs the signal handlers when created; main() runs the application.
class Lumaret_personal_web_archiveApp {
 public:
  Lumaret_personal_web_archiveApp();
  // Finishes launching on the main queue, then runs the main loop until termination.
  int main();

  std::shared_ptr<AppDelegate> appDelegate;
};

}  // namespace lumaret

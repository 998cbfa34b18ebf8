#include "shell/app_delegate.h"

#include <csignal>

#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/service_management.h"
#include "platform/workspace.h"
#include "shell/permissions_service.h"
#include "supervisor/supervisor.h"

namespace lumaret {

namespace {
platform::Logger appLog() { return platform::appLogger("Lumaret App"); }
}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  auto& process = platform::currentProcess();
  std::optional<std::string> bundleIdentifier = platform::mainBundle().bundleIdentifier();
  process.writeStandardOutput(bundleIdentifier.value_or("(no bundle identifier)") + "\n");

  int instances = 0;
  for (const auto& running : platform::sharedWorkspace().runningApplications())
    if (running.bundleIdentifier == bundleIdentifier) ++instances;
  if (instances >= 2) {
    appLog().error("App already running.");
    process.exit(0);
  }

  registerLoginItem();

  if (!statusBarItem)
    statusBarItem = platform::systemStatusBar().statusItemWithLength(platform::NSVariableStatusItemLength);
  if (statusBarItem->hasButton()) {
    statusBarItem->setButtonImage("logo");
    statusBarItem->setButtonImagePosition(platform::NSImageLeading);
  }
  statusBarItem->setMenu(menu.createMenu());

  if (!platform::permissions().AXIsProcessTrusted()) showAccessibilityAlert();

  schedulePermissionCheck(std::make_shared<PermissionsService>());
}

void registerLoginItem() {
  auto service = platform::serviceManagement().mainAppService();
  platform::SMAppServiceStatus status = service->status();
  if (status != platform::SMAppServiceStatus::notRegistered &&
      status != platform::SMAppServiceStatus::notFound) {
    appLog().log(status == platform::SMAppServiceStatus::enabled ? "Service is already registered."
                                                                 : "Service registration requires approval.");
    return;
  }
  platform::Status registered = service->registerAndReturnError();
  if (registered.has_value())
    appLog().log("Service registration successful.");
  else
    appLog().error("Error occurred: %@", registered.error());
}

void installSignalHandlers() {
  auto& queue = platform::signalQueue();
  for (int signal : {SIGTERM, SIGINT}) {
    queue.addSignalSource(signal, [](int received) { shutdownOnSignal(received); });
    queue.ignoreDefaultAction(signal);
  }
}

void shutdownOnSignal(int signal) {
  platform::currentProcess().writeStandardOutput("Shutting down app and server gracefully\n");
  if (signal == SIGTERM) platform::appLogger("Utils").log("Received termination signal (SIGTERM)");
  stopServer();
  platform::currentProcess().exit(0);
}

Lumaret_personal_web_archiveApp::Lumaret_personal_web_archiveApp()
    : appDelegate(std::make_shared<AppDelegate>()) {
  installSignalHandlers();
}

int Lumaret_personal_web_archiveApp::main() {
  auto delegate = appDelegate;
  platform::mainQueue().async([delegate] { delegate->applicationDidFinishLaunching(); });
  platform::sharedApplication().run();
  return 0;
}

}  // namespace lumaret

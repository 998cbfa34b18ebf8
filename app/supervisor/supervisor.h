#pragma once
// Finding, starting and stopping the archive server. The port, not the process handle, says what
// the server is: the system's listener query decides both the conflict check and the kill.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace lumaret {

// The launched server child; absent until startServer launches one. startServer sets it,
// replacing any earlier handle without ending that process; stopServer clears it. Nothing waits
// for the child or ends it through this handle. Written by one thread at a time by construction
// (the main thread in startServer, the quit task or the signal queue in stopServer just before
// the application ends); atomic so that a stopServer racing startServer's last step clears the
// handle without freeing it under startServer's feet.
extern std::atomic<std::shared_ptr<platform::Process>> gServerProcess;

enum class PortCheckOutcome {
  proceed,         // the port is free, or was freed
  abort,           // the application must quit
  alreadyRunning,  // the application's own server holds the port
};

struct ServerLocation {
  std::optional<std::string> executablePath;
  std::optional<std::string> appDataPath;
};

// The server executable below the bundle (Contents/MacOS/server) when a file is there, and the
// AppData folder's path (the folder is created when missing). Logs where it looked.
ServerLocation locateServerExecutable();

// Asks the system who listens on port 5000; may ask the user, in a modal alert, whether to kill
// a foreign occupant. Main thread.
PortCheckOutcome checkPortOccupant();

// Checks the port, then starts the server, leaves the running one alone, or ends the application
// with status 1. Main thread; blocks while the queries run and the alert is shown.
void startServer();

// Kills every process listening on port 5000 with SIGKILL, one after the other, and clears
// gServerProcess. Returns after the last kill has finished. Any thread.
void stopServer();

}  // namespace lumaret

#pragma once
// The machine's portable services, as a real run has them: the system clock, tasks on
// threads, the journal and standard error for the log, signals, the file system, the
// user's time zone and locale, the bundle of the running executable, settings in
// $XDG_CONFIG_HOME and child processes. Nothing here keeps records in memory.
#include <optional>
#include <string>

#include "platform/posix/desktop_files.h"
#include "platform/posix/local_file_manager.h"
#include "platform/posix/log_sinks.h"
#include "platform/posix/process.h"
#include "platform/posix/signal_queue.h"
#include "platform/posix/system_clock.h"
#include "platform/posix/system_locale.h"
#include "platform/tasks.h"

namespace lumaret::platform::posix {

class PosixServices {
 public:
  struct Options {
    // Every log record to standard error too, not only the errors.
    bool verbose = false;
    // The identifier the application's bundle gives itself.
    std::optional<std::string> bundleIdentifier;
  };
  explicit PosixServices(Options options);
  // Cancels and joins every task it ran.
  ~PosixServices();
  PosixServices(const PosixServices&) = delete;
  PosixServices& operator=(const PosixServices&) = delete;

  // Names these services for the portable families (all but the main queue, which the
  // shell runs, the desktop and the shell).
  void addTo(Platform& platform);

  // Cancels every task and waits until all have ended: first thing when a run winds down,
  // while the desktop and the shell that tasks may reach are still there.
  void cancelTasks() { tasks_.cancelAll(); }

 private:
  // First, so that it outlives everything that may still log while it winds down.
  ApplicationLogSink log_;
  SystemClock clock_;
  ThreadTaskRuntime tasks_{clock_};
  PosixSignalQueue signals_;
  LocalFileManager files_;
  SystemLocale locale_;
  ExecutableBundle bundle_;
  SettingsFile defaults_{SettingsFile::defaultLocation()};
  PosixProcesses processes_;
  PosixCurrentProcess currentProcess_;
};

}  // namespace lumaret::platform::posix

// Lumaret, the capture application: installs the platform backend, then runs the
// application until it quits or a signal ends it.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "lumaret_version.h"
#include "platform/backend.h"
#include "platform/posix_signal_queue.h"
#include "shell/app_delegate.h"

namespace {
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: Lumaret [--verbose] [--scene FILE] [--version]\n"
               "  --verbose     every log record to standard error, not only the errors\n"
               "  --scene FILE  run on the simulated desktop described by FILE (JSON)\n"
               "  --version     print the version and exit\n"
               "Without --scene, Lumaret captures the X11 desktop when a display answers.\n");
}
}  // namespace

int main(int argc, char** argv) {
  lumaret::platform::BackendOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scene") == 0 && i + 1 < argc) {
      options.sceneFile = argv[++i];
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      options.verbose = true;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Lumaret %s\n", LUMARET_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "Lumaret: unknown argument: %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  auto backend = lumaret::platform::installBackend(options);
  if (!backend) {
    std::fprintf(stderr, "Lumaret: %s\n", backend.error().localizedDescription.c_str());
    return 1;
  }
  // The signal queue lives as long as the process.
  static lumaret::platform::PosixSignalQueue signals;
  lumaret::platform::install<lumaret::platform::SignalQueue>(&signals);

  lumaret::Lumaret_personal_web_archiveApp app;
  return app.main();
}

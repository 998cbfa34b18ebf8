// Lumaret, the capture application: assembles the platform the run stands on, installs it,
// then runs the application until it quits or a signal ends it.
#include <cstdio>
#include <cstring>

#include "capture/archiver.h"
#include "lumaret_version.h"
#include "shell/app_delegate.h"
#include "startup.h"

namespace {
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: Lumaret [--verbose] [--scene FILE] [--version]\n"
               "  --verbose     every log record to standard error, not only the errors, and the\n"
               "                archiver's trace lines (word limits) to standard output\n"
               "  --scene FILE  run on the simulated desktop described by FILE (JSON)\n"
               "  --version     print the version and exit\n"
               "Without --scene, Lumaret captures the X11 desktop when a display answers.\n");
}
}  // namespace

int main(int argc, char** argv) {
  lumaret::StartupOptions options;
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
  lumaret::setStandardOutputLines(options.verbose);
  auto run = lumaret::RunPlatform::assemble(options);
  if (!run) {
    std::fprintf(stderr, "Lumaret: %s\n", run.error().localizedDescription.c_str());
    return 1;
  }
  lumaret::platform::InstalledPlatform installed((*run)->platform());
  lumaret::Lumaret_personal_web_archiveApp app;
  const int status = app.main();
  (*run)->cancelTasks();
  return status;
}

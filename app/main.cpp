// Lumaret, the capture application. Minimal entry: installs the platform backend and
// reports the bundle identifier; the application shell takes over from here.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/backend.h"
#include "platform/foundation.h"

int main(int argc, char** argv) {
  lumaret::platform::BackendOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scene") == 0 && i + 1 < argc) options.sceneFile = argv[++i];
  }
  auto backend = lumaret::platform::installBackend(options);
  if (!backend) {
    std::fprintf(stderr, "Lumaret: %s\n", backend.error().localizedDescription.c_str());
    return 1;
  }
  std::cout << lumaret::platform::mainBundle().bundleIdentifier().value_or("") << std::endl;
  return 0;
}

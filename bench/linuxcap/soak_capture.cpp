// The capture engine alone on the desktop it finds (DISPLAY, the accessibility bus): passes
// with the capture loop's pause after each, for the given number of seconds, into the
// AppData folder of XDG_DATA_HOME. The soak runs one of these per build it compares, side by
// side on one desktop.
//
//   soak_capture SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "capture/capture_cycle.h"
#include "startup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: soak_capture SECONDS\n");
    return 2;
  }
  const auto length = std::chrono::seconds(std::atoi(argv[1]));
  auto run = lumaret::RunPlatform::assemble({});
  if (!run) {
    std::fprintf(stderr, "soak_capture: %s\n", run.error().localizedDescription.c_str());
    return 1;
  }
  std::optional<lumaret::platform::InstalledPlatform> installed;
  installed.emplace((*run)->platform());
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    lumaret::capturePass();
    std::this_thread::sleep_for(lumaret::kCapturePause);
  }
  installed.reset();
  return 0;
}

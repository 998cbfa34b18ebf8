// Any bytes as a scene file: the simulated desktop takes the scene or names what is wrong
// with it, and a refused scene leaves the desktop as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_scene.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumaret::platform::sim;
  const std::string json(reinterpret_cast<const char*>(data), size);
  SimDesktop desktop;
  // Relative picture paths resolve below a folder that has none: nothing outside is read.
  const auto loaded = loadScene(desktop, json, "/nonexistent-lumaret-scene");
  if (!loaded.ok()) {
    check(!loaded.error().localizedDescription.empty());
    check(desktop.windows().empty() && desktop.applications().empty());
  }
  return 0;
}

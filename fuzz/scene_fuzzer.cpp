// Any bytes as a scene file: the simulated desktop takes the scene or names what is wrong
// with it, and a refused scene leaves the desktop as it was.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/browser_windows.h"
#include "platform/pages.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_scene.h"
#include "platform/window_capture.h"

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
  if (!loaded.has_value()) {
    check(!loaded.error().localizedDescription.empty());
    check(desktop.windows().empty() && desktop.applications().empty());
    return 0;
  }
  // A scene taken is read as the capture reads a desktop: its windows, each described again,
  // their pages (of any depth, from a page entry or an accessibility tree) and their pictures.
  desktop.install();
  const auto listed = lumaret::platform::browserWindows().list();
  if (!listed) return 0;
  for (const lumaret::platform::BrowserWindow& window : *listed) {
    // What they give may be a refusal; only that reading them never crashes matters here.
    (void)lumaret::platform::browserWindows().describe(window.id);
    (void)lumaret::platform::pages().readWithoutText(window);
    (void)lumaret::platform::pages().read(window);
    (void)lumaret::platform::windowCapture().capture(window, std::chrono::steady_clock::now());
  }
  return 0;
}

#pragma once
// The capture engine's record of one browser window that it has seen on screen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/browser_windows.h"
#include "platform/clock.h"
#include "platform/foundation.h"

namespace lumaret {

// Shared by the window table and the archiver call that works on the window, so that
// what the archiver stores is what the next pass finds. Touched only by the capture task.
struct LumaretWindow {
  // Encoded image of the window's last saved screenshot; empty at first.
  platform::Data prevImage;
  // pHash of prevImage's pixels, taken when it was saved, so that an unchanged window
  // costs one hash instead of an encode and two decodes. Absent when prevImage is.
  std::optional<std::uint64_t> prevImageHash;
  // The window's title (from the window list) when prevImage was saved. Pages of one
  // layout look alike to the hash, so a screenshot is a near duplicate only while the
  // title stays the same.
  std::string prevImageTitle;
  // The page's address (fragment included) and the time when prevImage was saved: a new
  // address is a new view, and a title that alone changes is kept at most once a minute.
  std::string prevImageAddress;
  platform::Date prevImageTime;
  // Whether prevImage was the window's first kept screenshot at prevImageAddress.
  bool prevImageFirstAtAddress = false;
  // Never read or changed.
  std::string url;
  // The window's description from the latest pass that listed it.
  std::optional<platform::BrowserWindow> window;
};

}  // namespace lumaret

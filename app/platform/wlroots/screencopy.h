// Copies of a region of a wlroots compositor's output through zwlr_screencopy_manager_v1, into
// shared-memory buffers of this process (libwayland-client). What is copied is what the output
// shows there: a window's own pixels only where nothing covers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumaret::wlroots {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Turns one shared-memory row layout of the protocol (wl_shm formats XRGB8888/ARGB8888, stored
// B,G,R,X, and XBGR8888/ABGR8888, stored R,G,B,X) into RGBA rows, flipped when `yInvert`;
// false for any other format.
bool toRgba(const std::uint8_t* data, int width, int height, int stride, std::uint32_t format, bool yInvert,
            Pixels& out);

class Screencopy {
 public:
  // Connects to the compositor of $WAYLAND_DISPLAY; nothing (with the reason) when it offers no
  // screencopy.
  static std::unique_ptr<Screencopy> open(std::string* error);
  ~Screencopy();
  Screencopy(const Screencopy&) = delete;
  Screencopy& operator=(const Screencopy&) = delete;

  // The region (x, y, width, height), in the named output's own coordinates (the only output
  // when the name is empty or unknown), as it shows now; false with the reason on failure or
  // when the deadline passes.
  bool copy(const std::string& output, int x, int y, int width, int height,
            std::chrono::steady_clock::time_point deadline, Pixels& out, std::string* error);

 private:
  Screencopy();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaret::wlroots

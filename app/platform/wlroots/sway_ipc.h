// sway's IPC: the window tree of a sway session (or of another compositor that speaks sway's
// IPC), read afresh at every call from the socket that $SWAYSOCK names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret::wlroots {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  bool intersects(const Rect& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
};

struct View {
  std::int64_t id = 0;  // sway's container id
  std::int32_t pid = 0;
  std::string appId;  // "chromium", "firefox-esr"
  std::string title;
  Rect content;  // the window's own surface on the layout, without sway's borders
  std::string output;
  Rect outputRect;
  bool visible = false;  // on a shown workspace and not hidden behind a tab
  bool floating = false;
  bool covered = false;  // another window lies over part of it
};

// The views of a get_tree reply, front to back (floating ones above tiled ones), with `covered`
// worked out; windows of process `ownPid` (Lumaret's own control view, which sway floats) cover
// nothing. Nothing when the text is not a tree.
std::optional<std::vector<View>> parseTree(std::string_view json, std::int32_t ownPid = 0);

// Asks the compositor at `socketPath` for its tree; nothing with the reason on failure.
std::optional<std::string> getTree(const std::string& socketPath, int timeoutMs, std::string* error);

}  // namespace lumaret::wlroots

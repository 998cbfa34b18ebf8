#pragma once
// Which desktop backend serves a run, from what the session says of itself: its type
// (XDG_SESSION_TYPE), its desktops (XDG_CURRENT_DESKTOP, a ':'-separated list, most specific
// first) and the displays that answer. A Wayland desktop that Lumaret knows gets its own
// backend; X11 serves X11 sessions, and Wayland sessions of other desktops through XWayland.
// Whether the chosen backend can work (the GNOME Shell extension enabled, say) is for the
// backend to tell when it opens.
#include <string>
#include <string_view>

namespace lumaret::platform {

enum class DesktopBackend {
  none,        // nothing to archive: no display that answers
  x11,         // an X server's windows (an X11 session, or XWayland's clients)
  gnomeShell,  // GNOME Shell on Wayland, through Lumaret's Shell extension
  kwin,        // KDE Plasma on Wayland: KWin's window list script and screenshot interface
  wlroots,     // sway and other wlroots compositors with sway's IPC: its tree and screencopy
};

struct DesktopSession {
  std::string sessionType;      // "wayland", "x11", "tty", or empty
  std::string currentDesktop;   // "GNOME", "ubuntu:GNOME", "KDE", ...
  bool waylandDisplay = false;  // WAYLAND_DISPLAY is set
  bool x11Display = false;      // an X server answers on DISPLAY
  bool swayIpc = false;         // SWAYSOCK is set: the compositor speaks sway's IPC

  // The variables of this process's environment; `x11Display` as the caller found it.
  static DesktopSession fromEnvironment(bool x11Display);
};

DesktopBackend chooseDesktopBackend(const DesktopSession& session);

// "X11", "GNOME Shell (Wayland)", ... for the log.
std::string_view desktopBackendName(DesktopBackend backend);

}  // namespace lumaret::platform

#include "platform/desktop_session.h"

#include <algorithm>
#include <cstdlib>

namespace lumaret::platform {

namespace {

// The Wayland desktops with a backend of their own, by an XDG_CURRENT_DESKTOP entry (compared
// without regard to case).
struct WaylandDesktop {
  std::string_view desktop;
  DesktopBackend backend;
};
constexpr WaylandDesktop kWaylandDesktops[] = {
    {"GNOME", DesktopBackend::gnomeShell},
    {"GNOME-Classic", DesktopBackend::gnomeShell},
    {"KDE", DesktopBackend::kwin},
    {"sway", DesktopBackend::wlroots},
};

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

DesktopSession DesktopSession::fromEnvironment(bool x11Display) {
  return {variable("XDG_SESSION_TYPE"), variable("XDG_CURRENT_DESKTOP"), !variable("WAYLAND_DISPLAY").empty(),
          x11Display, !variable("SWAYSOCK").empty()};
}

DesktopBackend chooseDesktopBackend(const DesktopSession& session) {
  const bool wayland =
      sameName(session.sessionType, "wayland") || (session.sessionType.empty() && session.waylandDisplay);
  if (wayland && session.waylandDisplay) {
    std::string_view desktops = session.currentDesktop;
    while (!desktops.empty()) {
      const size_t colon = desktops.find(':');
      const std::string_view entry = desktops.substr(0, colon);
      for (const WaylandDesktop& known : kWaylandDesktops)
        if (sameName(entry, known.desktop)) return known.backend;
      desktops = colon == std::string_view::npos ? std::string_view() : desktops.substr(colon + 1);
    }
    // A compositor that offers sway's IPC to its clients, whatever it calls itself.
    if (session.swayIpc) return DesktopBackend::wlroots;
  }
  return session.x11Display ? DesktopBackend::x11 : DesktopBackend::none;
}

std::string_view desktopBackendName(DesktopBackend backend) {
  switch (backend) {
    case DesktopBackend::none:
      return "no desktop";
    case DesktopBackend::x11:
      return "X11";
    case DesktopBackend::gnomeShell:
      return "GNOME Shell (Wayland)";
    case DesktopBackend::kwin:
      return "KDE Plasma (KWin, Wayland)";
    case DesktopBackend::wlroots:
      return "sway (wlroots, Wayland)";
  }
  return "?";
}

}  // namespace lumaret::platform

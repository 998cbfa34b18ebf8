#include "platform/desktop_session.h"

#include <gtest/gtest.h>

namespace lumaret::platform {
namespace {

TEST(DesktopSessionTest, EachSessionGetsTheBackendThatCanSeeItsBrowsers) {
  struct Case {
    const char* what;
    DesktopSession session;
    DesktopBackend backend;
  };
  const Case cases[] = {
      {"GNOME on Wayland", {"wayland", "GNOME", true, false}, DesktopBackend::gnomeShell},
      {"GNOME on Wayland with XWayland", {"wayland", "GNOME", true, true}, DesktopBackend::gnomeShell},
      {"a distribution's name first", {"wayland", "ubuntu:GNOME", true, true}, DesktopBackend::gnomeShell},
      {"GNOME Classic", {"wayland", "GNOME-Classic:GNOME", true, false}, DesktopBackend::gnomeShell},
      {"names compare without case", {"Wayland", "gnome", true, false}, DesktopBackend::gnomeShell},
      {"no session type, a Wayland display", {"", "GNOME", true, false}, DesktopBackend::gnomeShell},
      {"GNOME on X11", {"x11", "GNOME", false, true}, DesktopBackend::x11},
      {"GNOME on X11 with a Wayland display left over", {"x11", "GNOME", true, true}, DesktopBackend::x11},
      {"a Wayland session without its display", {"wayland", "GNOME", false, true}, DesktopBackend::x11},
      {"an unknown Wayland desktop, XWayland", {"wayland", "Hyprland", true, true}, DesktopBackend::x11},
      {"an unknown Wayland desktop alone", {"wayland", "Hyprland", true, false}, DesktopBackend::none},
      {"a name that only contains GNOME", {"wayland", "NOTGNOME", true, false}, DesktopBackend::none},
      {"an X11 session", {"x11", "XFCE", false, true}, DesktopBackend::x11},
      {"a console", {"tty", "", false, false}, DesktopBackend::none},
      {"Plasma on Wayland", {"wayland", "KDE", true, true}, DesktopBackend::kwin},
      {"Plasma on X11", {"x11", "KDE", false, true}, DesktopBackend::x11},
      {"sway by its name", {"wayland", "sway", true, false}, DesktopBackend::wlroots},
      {"sway's IPC without a desktop name", {"", "", true, false, true}, DesktopBackend::wlroots},
      {"sway's IPC left over in an X11 session", {"x11", "", false, true, true}, DesktopBackend::x11},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseDesktopBackend(c.session), c.backend) << c.what;
}

}  // namespace
}  // namespace lumaret::platform

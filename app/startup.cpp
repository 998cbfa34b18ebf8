#include "startup.h"

#include <cstdlib>
#include <iostream>

#include "platform/desktop_session.h"
#include "platform/posix/process.h"
#include "platform/posix/user_folders.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_scene.h"
#ifdef LUMARET_HAVE_LINUX_DESKTOP
#include "platform/linux/linux_desktop.h"
#endif
#ifdef LUMARET_HAVE_QT_SHELL
#include "platform/linux/qt_shell.h"
#endif
#ifdef LUMARET_HAVE_GNOME_DESKTOP
#include "platform/gnome/gnome_desktop.h"
#include "platform/gnome/shell_extension.h"
#endif
#ifdef LUMARET_HAVE_KWIN
#include "platform/kwin/kwin_desktop.h"
#endif
#ifdef LUMARET_HAVE_WLROOTS
#include "platform/wlroots/wlroots_desktop.h"
#endif

namespace lumaret {

using platform::Platform;

RunPlatform::RunPlatform(const StartupOptions& options)
    : services_({.verbose = options.verbose, .bundleIdentifier = kBundleIdentifier}) {}

RunPlatform::~RunPlatform() { services_.cancelTasks(); }

void RunPlatform::addStatusItemShell(Platform& p, bool wayland) {
#ifdef LUMARET_HAVE_QT_SHELL
  // On Wayland the status item goes through StatusNotifierItem on the session bus, which Qt
  // offers there as on X11: Qt is told to be a Wayland client unless the user chose otherwise.
  if (wayland && std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "wayland", 1);
  qtShell_ = std::make_unique<qtshell::QtShell>(
      qtshell::QtShell::Options{.x11Capture = true, .gnomeExtensionReady = {}});
  qtShell_->addTo(p);
#else
  (void)wayland;
  headlessShell_ = std::make_unique<platform::posix::HeadlessShell>();
  headlessShell_->addTo(p);
#endif
}

platform::Result<std::unique_ptr<RunPlatform>> RunPlatform::assemble(const StartupOptions& options) {
  std::unique_ptr<RunPlatform> run(new RunPlatform(options));
  Platform& p = run->platform_;
  run->services_.addTo(p);

  if (options.sceneFile) {
    // The demo scene: the simulated desktop stands in for the desktop, and for the user's
    // folder, locale, bundle and settings as far as the scene names them (settings stay in
    // memory). The machine's folder and this executable's bundle serve unless it does.
    run->scene_ = std::make_unique<platform::sim::SimDesktop>();
    platform::sim::SimDesktop& scene = *run->scene_;
    scene.setApplicationSupportFolder(platform::posix::dataHome());
    if (auto bundle = platform::posix::mainBundlePath()) scene.setBundlePath(*bundle);
    if (platform::Status loaded = platform::sim::loadSceneFile(scene, *options.sceneFile); !loaded)
      return Unexpected(loaded.error());
    p.files = scene.platform().files;
    p.userLocale = scene.platform().userLocale;
    p.bundle = scene.platform().bundle;
    p.userDefaults = scene.platform().userDefaults;
    p.browserWindows = scene.platform().browserWindows;
    p.pages = scene.platform().pages;
    p.windowCapture = scene.platform().windowCapture;
    p.screenCapture = scene.platform().screenCapture;
    p.windowList = scene.platform().windowList;
    p.accessibility = scene.platform().accessibility;
    run->headlessShell_ = std::make_unique<platform::posix::HeadlessShell>([&scene] {
      std::vector<platform::RunningApplication> list;
      for (const auto& application : scene.applications())
        list.push_back({application.bundleIdentifier.empty()
                            ? std::nullopt
                            : std::optional<std::string>(application.bundleIdentifier),
                        application.pid});
      return list;
    });
    run->headlessShell_->addTo(p);
    return run;
  }

#ifdef LUMARET_HAVE_LINUX_DESKTOP
  const bool x11 = linuxdesk::displayAvailable();
#else
  const bool x11 = false;
#endif
  const platform::DesktopBackend backend =
      platform::chooseDesktopBackend(platform::DesktopSession::fromEnvironment(x11));
#ifdef LUMARET_HAVE_KWIN
  // KDE Plasma on Wayland: KWin lists and captures the windows, whatever XWayland shows.
  if (backend == platform::DesktopBackend::kwin) {
    std::string error;
    run->kwinDesktop_ = kwin::KWinDesktop::open(&error);
    if (!run->kwinDesktop_)
      return Unexpected(platform::Error{"lumaret.kwin", 1, "No KWin desktop: " + error});
    run->kwinDesktop_->addTo(p);
    run->addStatusItemShell(p, /*wayland=*/true);
    return run;
  }
#endif

#ifdef LUMARET_HAVE_WLROOTS
  // sway, or another wlroots compositor that speaks sway's IPC.
  if (backend == platform::DesktopBackend::wlroots) {
    std::string error;
    run->wlrootsDesktop_ = wlroots::WlrootsDesktop::open(&error);
    if (!run->wlrootsDesktop_)
      return Unexpected(platform::Error{"lumaret.wlroots", 1, "No wlroots desktop: " + error});
    run->wlrootsDesktop_->addTo(p);
    run->addStatusItemShell(p, /*wayland=*/true);
    return run;
  }
#endif

#ifdef LUMARET_HAVE_LINUX_DESKTOP
  if (backend == platform::DesktopBackend::x11) {
    std::string error;
    run->desktop_ = linuxdesk::LinuxDesktop::open(&error);
    if (!run->desktop_) return Unexpected(platform::Error{"lumaret.linux", 1, "No X11 desktop: " + error});
    run->desktop_->addTo(p);
    run->addStatusItemShell(p, /*wayland=*/false);
    return run;
  }
#endif

#if defined(LUMARET_HAVE_GNOME_DESKTOP) && defined(LUMARET_HAVE_QT_SHELL)
  if (backend == platform::DesktopBackend::gnomeShell) {
    // GNOME on Wayland: the windows come from Lumaret's Shell extension. Until it answers, the
    // permission step explains how to enable it, and waits.
    std::string error;
    std::shared_ptr<gnome::ShellExtension> extension = gnome::ShellExtension::connect(&error);
    if (!extension) return Unexpected(platform::Error{"lumaret.gnome", 1, "No session bus: " + error});
    std::cerr << "Lumaret: GNOME on Wayland, windows through the Shell extension " << gnome::kExtensionUuid
              << (extension->present() ? "" : " (not enabled yet)") << "." << std::endl;
    run->noDesktop_.addTo(p);
    // PNG crosses the bus: the shell encodes it whatever is asked, and raw rows are 30 times
    // the bytes for a slower round trip (bench/gnome).
    run->gnomeDesktop_ = std::make_unique<gnome::GnomeDesktop>(extension, gnome::PixelFormat::png);
    run->gnomeDesktop_->addTo(p);
    run->qtShell_ = std::make_unique<qtshell::QtShell>(qtshell::QtShell::Options{
        .x11Capture = false, .gnomeExtensionReady = [extension] { return extension->present(); }});
    run->qtShell_->addTo(p);
    return run;
  }
#endif

  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland)
    std::cerr
        << "Lumaret: this Wayland session has no X11 display (XWayland): windows cannot be captured here, "
           "so Lumaret runs without a desktop to archive."
        << std::endl;
  run->noDesktop_.addTo(p);
  run->headlessShell_ = std::make_unique<platform::posix::HeadlessShell>();
  run->headlessShell_->addTo(p);
  return run;
}

}  // namespace lumaret

#pragma once
// The seam between the application and the operating system. Each service family has
// its own header with a small abstract interface and one accessor (`fileManager()`,
// `screenCapture()`, ...). A run assembles one `Platform` value that names the object
// serving each family, and installs it whole; the logic never learns what serves it.
//
// Contract: install before any thread uses a family, and keep every object the value
// names alive while it is installed. Reaching a family that the installed value leaves
// empty is a programming error and aborts with the family's name.
#include <atomic>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "expected.h"

namespace lumaret::platform {

class Accessibility;
class AlertPanel;
class Application;
class BrowserWindows;
class Bundle;
class Clock;
class CurrentProcess;
class FileManager;
class LogSink;
struct MainQueue;
class Pages;
class Permissions;
class Processes;
class ScreenCapture;
class ServiceManagement;
class SignalQueue;
class StatusBar;
class TaskRuntime;
class UserDefaults;
class UserLocale;
class WindowList;
class WindowCapture;
class Workspace;

// Which object serves each family. Assembled at start-up (app/startup.cpp) or by a test;
// the portable services first, then the desktop, then the shell.
struct Platform {
  // The machine's portable services (posix/ on a real run).
  Clock* clock = nullptr;
  TaskRuntime* tasks = nullptr;
  LogSink* log = nullptr;
  MainQueue* mainQueue = nullptr;
  SignalQueue* signalQueue = nullptr;
  FileManager* files = nullptr;
  UserLocale* userLocale = nullptr;
  Bundle* bundle = nullptr;
  UserDefaults* userDefaults = nullptr;
  Processes* processes = nullptr;
  CurrentProcess* currentProcess = nullptr;
  // The desktop whose windows are archived: its browser windows, the page each shows and
  // their pixels (browser_windows.h, pages.h, window_capture.h).
  BrowserWindows* browserWindows = nullptr;
  Pages* pages = nullptr;
  WindowCapture* windowCapture = nullptr;
  ScreenCapture* screenCapture = nullptr;
  WindowList* windowList = nullptr;
  Accessibility* accessibility = nullptr;
  // The shell the user meets: status item, alerts, workspace, login item, permissions.
  StatusBar* statusBar = nullptr;
  AlertPanel* alerts = nullptr;
  Workspace* workspace = nullptr;
  ServiceManagement* serviceManagement = nullptr;
  Permissions* permissions = nullptr;
  Application* application = nullptr;
};

// Makes a copy of `platform` the installed one for as long as this object lives; the one
// installed before comes back when it goes. Guards nest: the last made goes first.
class InstalledPlatform {
 public:
  explicit InstalledPlatform(const Platform& platform);
  ~InstalledPlatform();
  InstalledPlatform(const InstalledPlatform&) = delete;
  InstalledPlatform& operator=(const InstalledPlatform&) = delete;

 private:
  Platform platform_;
  const Platform* previous_;
};

namespace detail {
[[noreturn]] void missingFamily(const char* name);
extern std::atomic<const Platform*> gInstalled;

inline const Platform& installedPlatform() {
  static const Platform kNothing;
  const Platform* platform = gInstalled.load(std::memory_order_acquire);
  return platform ? *platform : kNothing;
}

template <class Family>
Family& family(Family* Platform::*member, const char* name) {
  Family* impl = installedPlatform().*member;
  if (!impl) missingFamily(name);
  return *impl;
}
}  // namespace detail

// Whether the installed platform names an object for this family.
template <class Family>
bool hasFamily(Family* Platform::*member) {
  return detail::installedPlatform().*member != nullptr;
}

// An error as the platform reports it: a domain, a code and a text for people
// (NSError's localizedDescription). `description()` is what "%@" prints.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  std::string description() const;
};

// A value or the error that prevented it, and done or the error that prevented it: the
// tree's Expected with the platform's Error.
template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

}  // namespace lumaret::platform

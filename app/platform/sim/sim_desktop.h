#pragma once
// The simulated desktop: a backend that implements every platform family over a small
// scripted world (applications, windows with their pixels and window-list entries, a
// folder standing in for the application-support folder, the user's time zone and
// locale) and a clock that only moves when told. Tests build the world directly or load
// it from a scene file (sim_scene.h), install it, drive the application, move the clock,
// and read the in-memory log.
//
// Threads: the world may be changed from the test thread while application tasks run;
// every accessor locks. Call waitForIdle() before asserting on what tasks did.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/browser_windows.h"
#include "platform/cg_image.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"
#include "platform/geometry.h"
#include "platform/log.h"
#include "platform/pages.h"
#include "platform/screen_capture.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/memory_log_sink.h"
#include "platform/tasks.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumaret::platform::sim {

class SimAccessibility;

struct SimApplication {
  std::string name;
  pid_t pid = 0;
  std::string bundleIdentifier;
};

// A page as the browser's accessibility tree shows it: a document whose nodes are texts,
// password fields and groups (a container, an iframe's document) of other nodes. A text's own
// nodes are the objects (a link, an inline element) that stand in it as U+FFFC, in order, as
// AT-SPI shows a paragraph. Nodes live in one list and name their children by index, so a page
// of any depth is built and destroyed without recursion. Read through the walk every backend
// uses (document_text.h).
struct SimNode {
  enum class Kind { text, password, group };
  Kind kind = Kind::group;
  std::string text;                     // a text's or a password field's content
  std::vector<std::uint32_t> children;  // its nodes, by index, in document order
};

struct SimPage {
  std::string address;
  std::string title;
  std::vector<SimNode> nodes;  // nodes[0], when there is one, is the document
  // The page cannot be read, for this reason.
  std::optional<PageUnreadable> unreadable;

  // A document of plain texts.
  static SimPage withTexts(std::string address, std::string title, const std::vector<std::string>& texts);
  // Appends a node below `parent` (the document when there is no node yet: it becomes it).
  std::uint32_t add(std::uint32_t parent, SimNode::Kind kind, std::string text = {});
};

struct SimWindow {
  std::uint32_t number = 0;
  pid_t pid = 0;  // owning process; no application with this pid = no owning application
  std::optional<std::string> title;
  CGRect frame = CGRectMake(0, 0, 800, 600);
  bool onScreen = true;      // false: minimised, hidden, or off every screen
  bool inWindowList = true;  // false: the window list has no entry for it
  // kCGWindowName of its entry; absent = the entry has no such key.
  std::optional<std::string> windowListName;
  // Added to (or replacing) the generated entry, e.g. a kCGWindowNumber of the wrong type.
  CGWindowInfo extraWindowListKeys;
  // What a screenshot shows; empty = white at the frame's size.
  CGImage pixels;
  int layer = 0;
  // The browser shows it as a private (incognito) window.
  bool isPrivate = false;
  // One of the browser's popups (a menu, address-bar suggestions) lies over it.
  bool popupShown = false;
  // On another workspace than the current one.
  bool onOtherWorkspace = false;
  // What the window shows; absent: the page that its process's accessibility tree holds at the
  // window's frame (accessibility_pages.h), unreadable without one.
  std::optional<SimPage> page;
  // The window's pictures fail for this reason.
  std::optional<CaptureFailure> pictureFailure;
};

// A browser-like window: on screen, listed, named in the window list like its title.
SimWindow makeWindow(std::uint32_t number, pid_t pid, std::optional<std::string> title,
                     CGRect frame = CGRectMake(0, 0, 800, 600));
// An image of one colour (0xRRGGBB), or of pseudo-random noise from a seed.
CGImage solidImage(std::size_t width, std::size_t height, std::uint32_t rgb);
CGImage noiseImage(std::size_t width, std::size_t height, std::uint32_t seed);

class SimDesktop {
 public:
  struct Options {
    // The simulated clock starts here; tests move it with advance()/setNow().
    Date start = Date(std::chrono::seconds(1714555800));  // 2024-05-01T09:30:00Z
  };

  SimDesktop();
  explicit SimDesktop(Options options);
  // Cancels and joins every task it ran, then uninstalls itself if installed.
  ~SimDesktop();
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // Every family this desktop serves: all but the signal queue, the processes and the
  // shell's (sim_shell.h, sim_process.h).
  Platform platform();
  // Installs platform() alone until uninstall() or the desktop goes.
  void install();
  void uninstall();

  // --- the world
  void addApplication(SimApplication application);
  void removeApplication(pid_t pid);
  // Windows are listed in the order they were added (front to back).
  void addWindow(SimWindow window);
  void removeWindow(std::uint32_t number);
  // Changes a window in place; false when there is none with this number.
  bool updateWindow(std::uint32_t number, const std::function<void(SimWindow&)>& change);
  std::optional<SimWindow> window(std::uint32_t number) const;
  std::vector<SimWindow> windows() const;
  std::vector<SimApplication> applications() const;

  // --- failures on demand (nullopt clears)
  void failEnumeration(std::optional<Error> error);
  void failApplicationSupport(std::optional<Error> error);
  // The window list answers nothing at all.
  void failWindowList(bool fail);
  void failCapture(std::uint32_t number, std::optional<Error> error);
  // Creating or writing anything at or below `folder` fails with "permission denied".
  void makeUnwritable(const Path& folder);
  void makeWritable(const Path& folder);
  // Files at or below `folder` open, but every write to them fails with "no space left
  // on device", as on a full disk.
  void makeFull(const Path& folder);
  void makeNotFull(const Path& folder);
  // The volume holding paths at or below `folder` reports this size and free space;
  // nothing clears it and the machine's own figures answer again.
  void setFileSystemSpace(const Path& folder, std::optional<FileSystemAttributes> space);

  // Runs inside every enumeration, on the enumerating thread, before it answers: lets
  // a test act at a precise point of a capture pass.
  void onShareableContent(std::function<void()> hook);

  // The applications' accessibility trees (sim_accessibility.h).
  SimAccessibility& accessibility();

  // --- settings
  void setApplicationSupportFolder(Path folder);
  void setTimeZone(std::string identifier);
  void setLocale(std::string identifier);
  void setBundleIdentifier(std::optional<std::string> identifier);
  void setBundlePath(std::string path);

  // --- time, tasks, log
  ManualClock& manualClock();
  Clock& clock();
  void advance(std::chrono::nanoseconds by);
  void setNow(Date date);  // ignored on the system clock
  ThreadTaskRuntime& tasks();
  // See ThreadTaskRuntime::waitForIdle.
  void waitForIdle();
  MemoryLogSink& log();
  // Runs, on the calling thread, every main-queue item that is due at the current time,
  // including those they queue for now. Returns how many ran.
  int runMainQueue();

  // Counters of what the application asked, for tests.
  int enumerationCount() const;
  // Screenshots asked for of one window (either family).
  int captureCount(std::uint32_t number) const;
  // Pages read of one window.
  int pageReadCount(std::uint32_t number) const;
  int windowListReadCount() const;

  // Internal to the backend's family implementations.
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lumaret::platform::sim

#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <queue>

#include "platform/accessibility_pages.h"
#include "platform/document_text.h"
#include "platform/posix/local_file_manager.h"
#include "platform/sim/sim_accessibility.h"

namespace lumaret::platform::sim {

SimWindow makeWindow(std::uint32_t number, pid_t pid, std::optional<std::string> title, CGRect frame) {
  SimWindow window;
  window.number = number;
  window.pid = pid;
  window.title = title;
  window.windowListName = title;
  window.frame = frame;
  return window;
}

CGImage solidImage(std::size_t width, std::size_t height, std::uint32_t rgb) {
  CGImage image{width, height, std::vector<std::uint8_t>(width * height * 4)};
  for (std::size_t i = 0; i < width * height; ++i) {
    image.rgba[i * 4 + 0] = static_cast<std::uint8_t>(rgb >> 16);
    image.rgba[i * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
    image.rgba[i * 4 + 2] = static_cast<std::uint8_t>(rgb);
    image.rgba[i * 4 + 3] = 0xff;
  }
  return image;
}

CGImage noiseImage(std::size_t width, std::size_t height, std::uint32_t seed) {
  CGImage image{width, height, std::vector<std::uint8_t>(width * height * 4)};
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < width * height; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image.rgba[i * 4 + 0] = static_cast<std::uint8_t>(x);
    image.rgba[i * 4 + 1] = static_cast<std::uint8_t>(x >> 8);
    image.rgba[i * 4 + 2] = static_cast<std::uint8_t>(x >> 16);
    image.rgba[i * 4 + 3] = 0xff;
  }
  return image;
}

SimPage SimPage::withTexts(std::string address, std::string title, const std::vector<std::string>& texts) {
  SimPage page;
  page.address = std::move(address);
  page.title = std::move(title);
  page.add(0, SimNode::Kind::group);
  for (const std::string& text : texts) page.add(0, SimNode::Kind::text, text);
  return page;
}

std::uint32_t SimPage::add(std::uint32_t parent, SimNode::Kind kind, std::string text) {
  const auto index = static_cast<std::uint32_t>(nodes.size());
  nodes.push_back(SimNode{kind, std::move(text), {}});
  if (index > 0 && parent < index) nodes[parent].children.push_back(index);
  return index;
}

namespace {

// Deeper nodes are not read, as on a real desktop.
constexpr int kMaxDocumentDepth = 1 << 20;

// A simulated page seen through the walk of document_text.h.
class SimDocumentSource {
 public:
  using Node = std::uint32_t;
  explicit SimDocumentSource(const SimPage& page) : page_(page) {}
  bool isPasswordField(Node node) const { return page_.nodes[node].kind == SimNode::Kind::password; }
  std::optional<std::string> text(Node node) const {
    if (page_.nodes[node].kind != SimNode::Kind::text) return std::nullopt;
    return page_.nodes[node].text;
  }
  // A text's nodes are the objects that stand in it; a group's, its children.
  std::vector<Node> embedded(Node node) const { return children(node); }
  std::vector<Node> children(Node node) const {
    std::vector<Node> out;
    for (Node child : page_.nodes[node].children)
      if (child < page_.nodes.size()) out.push_back(child);
    return out;
  }
  bool expired() const { return false; }

 private:
  const SimPage& page_;
};

// The window-list entry of a window.
CGWindowInfo entryOf(const SimWindow& window, const SimApplication* app) {
  CGWindowInfo entry;
  entry[std::string(kCGWindowNumber)] = std::int64_t(window.number);
  entry[std::string(kCGWindowOwnerPID)] = std::int64_t(window.pid);
  if (app) entry[std::string(kCGWindowOwnerName)] = app->name;
  entry[std::string(kCGWindowBounds)] = window.frame;
  entry[std::string(kCGWindowLayer)] = std::int64_t(window.layer);
  if (window.onScreen) entry[std::string(kCGWindowIsOnscreen)] = true;
  if (window.windowListName) entry[std::string(kCGWindowName)] = *window.windowListName;
  for (const auto& [key, value] : window.extraWindowListKeys) entry[key] = value;
  return entry;
}

// Whether the window list describes the window: an entry that names it by its number.
bool describedByWindowList(const SimWindow& window, const SimApplication* app) {
  return window.inWindowList && windowInfoUInt32(entryOf(window, app), kCGWindowNumber) == window.number;
}

WindowFrame frameOf(const SimWindow& window) {
  return {window.frame.origin.x, window.frame.origin.y, window.frame.size.width, window.frame.size.height};
}

bool isBelow(const Path& path, const Path& folder) {
  Path a = path.lexically_normal();
  Path b = folder.lexically_normal();
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end() || (std::next(end) == b.end() && end->empty());
}

}  // namespace

struct SimDesktop::State {
  mutable std::mutex mutex;
  std::vector<SimApplication> applications;
  std::vector<SimWindow> windows;

  std::optional<Error> enumerationError;
  std::optional<Error> applicationSupportError;
  bool windowListFails = false;
  std::map<std::uint32_t, Error> captureErrors;
  std::vector<Path> unwritable;
  std::vector<Path> full;
  std::vector<std::pair<Path, FileSystemAttributes>> fileSystemSpace;
  std::map<std::uint32_t, int> captures;
  std::function<void()> shareableContentHook;

  Path applicationSupport;
  std::string timeZone = "UTC";
  std::string locale = "en_US";
  std::optional<std::string> bundleIdentifier = std::string("app.lumaret.Lumaret");
  std::string bundlePath = "/Applications/Lumaret.app";
  std::map<std::string, std::string> defaults;

  int enumerations = 0;
  int windowListReads = 0;

  struct QueuedWork {
    Date due;
    std::uint64_t sequence;
    std::function<void()> work;
  };
  std::vector<QueuedWork> mainQueue;
  std::uint64_t mainQueueSequence = 0;

  std::unique_ptr<ManualClock> manualClock;
  Clock* clock = nullptr;
  std::unique_ptr<ThreadTaskRuntime> tasks;
  MemoryLogSink log;
  std::unique_ptr<InstalledPlatform> installed;

  bool isFull(const Path& path) const {
    std::lock_guard lock(mutex);
    for (const Path& folder : full)
      if (isBelow(path, folder)) return true;
    return false;
  }

  bool isUnwritable(const Path& path) const {
    std::lock_guard lock(mutex);
    for (const Path& folder : unwritable)
      if (isBelow(path, folder)) return true;
    return false;
  }

  const SimApplication* application(pid_t pid) const {
    for (const SimApplication& app : applications)
      if (app.pid == pid) return &app;
    return nullptr;
  }

  class Screen;
  class Windows;
  class Browsers;
  class PageReader;
  class Pictures;
  class Files;
  class Settings;
  class MainBundle;
  class Defaults;
  class Sink;
  class Queue;
  std::unique_ptr<Screen> screen;
  std::unique_ptr<Windows> windowList;
  std::unique_ptr<Browsers> browsers;
  std::unique_ptr<PageReader> pageReader;
  std::unique_ptr<Pictures> pictures;
  std::map<std::uint32_t, int> pageReads;
  std::unique_ptr<Files> files;
  std::unique_ptr<Settings> userLocale;
  std::unique_ptr<MainBundle> bundle;
  std::unique_ptr<Defaults> userDefaults;
  std::unique_ptr<Sink> sink;
  std::unique_ptr<Queue> queue;
  std::unique_ptr<SimAccessibility> accessibility;
};

class SimDesktop::State::Screen final : public ScreenCapture {
 public:
  explicit Screen(State& state) : state_(state) {}

  Result<SCShareableContent> getShareableContent(bool, bool onScreenWindowsOnly) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_.mutex);
      ++state_.enumerations;
      hook = state_.shareableContentHook;
    }
    if (hook) hook();
    std::lock_guard lock(state_.mutex);
    if (state_.enumerationError) return Unexpected(*state_.enumerationError);
    SCShareableContent content;
    for (const SimApplication& app : state_.applications)
      content.applications.push_back({app.name, app.bundleIdentifier, app.pid});
    for (const SimWindow& window : state_.windows) {
      if (onScreenWindowsOnly && !window.onScreen) continue;
      SCWindow description;
      description.windowID = window.number;
      description.frame = window.frame;
      description.title = window.title;
      description.windowLayer = window.layer;
      description.isOnScreen = window.onScreen;
      description.isPrivate = window.isPrivate;
      description.popupShown = window.popupShown;
      if (const SimApplication* app = state_.application(window.pid))
        description.owningApplication = SCRunningApplication{app->name, app->bundleIdentifier, app->pid};
      content.windows.push_back(std::move(description));
    }
    return content;
  }

  Result<std::shared_ptr<const CGImage>> captureImage(const SCContentFilter& filter,
                                                      const SCStreamConfiguration&) override {
    std::lock_guard lock(state_.mutex);
    std::uint32_t number = filter.window.windowID;
    ++state_.captures[number];
    if (auto failure = state_.captureErrors.find(number); failure != state_.captureErrors.end())
      return Unexpected(failure->second);
    for (const SimWindow& window : state_.windows) {
      if (window.number != number) continue;
      if (!window.onScreen) break;  // a minimised window has nothing to capture
      if (!window.pixels.rgba.empty()) return std::make_shared<const CGImage>(window.pixels);
      auto width = static_cast<std::size_t>(std::max(1.0, window.frame.size.width));
      auto height = static_cast<std::size_t>(std::max(1.0, window.frame.size.height));
      return std::make_shared<const CGImage>(solidImage(width, height, 0xffffff));
    }
    return Unexpected(
        Error{"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3815, "The window is not available."});
  }

 private:
  State& state_;
};

class SimDesktop::State::Windows final : public WindowList {
 public:
  explicit Windows(State& state) : state_(state) {}

  std::optional<std::vector<CGWindowInfo>> copyWindowInfo(CGWindowListOption option, CGWindowID) override {
    std::lock_guard lock(state_.mutex);
    ++state_.windowListReads;
    if (state_.windowListFails) return std::nullopt;
    std::vector<CGWindowInfo> entries;
    for (const SimWindow& window : state_.windows) {
      if (!window.inWindowList) continue;
      if ((option & kCGWindowListOptionOnScreenOnly) && !window.onScreen) continue;
      entries.push_back(entryOf(window, state_.application(window.pid)));
    }
    return entries;
  }

 private:
  State& state_;
};

// The windows of the applications that are browsers by their names.
class SimDesktop::State::Browsers final : public BrowserWindows {
 public:
  explicit Browsers(State& state) : state_(state) {}

  // What the window list says of a window (its name, its place), without the evidence of the
  // browser itself (private, a popup).
  static BrowserWindow describeWindow(const SimWindow& window, const SimApplication& app,
                                      BrowserFamily family) {
    BrowserWindow out;
    out.id = window.number;
    out.pid = window.pid;
    out.browser = family;
    out.application = app.name;
    out.described = describedByWindowList(window, &app);
    if (out.described) out.title = window.windowListName;
    out.frame = frameOf(window);
    out.minimised = !window.onScreen;
    out.onCurrentWorkspace = !window.onOtherWorkspace;
    return out;
  }

  Expected<std::vector<BrowserWindow>, Error> list() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_.mutex);
      ++state_.enumerations;
      hook = state_.shareableContentHook;
    }
    if (hook) hook();
    std::lock_guard lock(state_.mutex);
    if (state_.enumerationError) return Unexpected(*state_.enumerationError);
    std::vector<BrowserWindow> out;
    for (const SimWindow& window : state_.windows) {
      const SimApplication* app = state_.application(window.pid);
      if (app == nullptr) continue;
      const std::optional<BrowserFamily> family = browserFamilyOf(app->name);
      if (!family) continue;
      BrowserWindow listed = describeWindow(window, *app, *family);
      listed.isPrivate = window.isPrivate;
      listed.popupShown = window.popupShown;
      out.push_back(std::move(listed));
    }
    return out;
  }

  std::optional<BrowserWindow> describe(WindowId id) override {
    std::lock_guard lock(state_.mutex);
    for (const SimWindow& window : state_.windows) {
      if (window.number != id) continue;
      const SimApplication* app = state_.application(window.pid);
      if (app == nullptr || !describedByWindowList(window, app)) return std::nullopt;
      return describeWindow(window, *app, browserFamilyOf(app->name).value_or(BrowserFamily::chromium));
    }
    return std::nullopt;
  }

 private:
  State& state_;
};

// A window's page is its own: the simulated desktop pairs window and page by the window's id.
// A window without a page of its own shows the one its process's accessibility tree holds at
// its frame (accessibility_pages.h).
class SimDesktop::State::PageReader final : public Pages {
 public:
  explicit PageReader(State& state) : state_(state) {}

  PageReading read(const BrowserWindow& window) override { return readPage(window, true); }
  PageReading readWithoutText(const BrowserWindow& window) override { return readPage(window, false); }

 private:
  PageReading readPage(const BrowserWindow& window, bool withText) {
    {
      std::lock_guard lock(state_.mutex);
      ++state_.pageReads[window.id];
      const auto found = std::find_if(state_.windows.begin(), state_.windows.end(),
                                      [&](const SimWindow& w) { return w.number == window.id; });
      if (found == state_.windows.end()) return Unexpected(PageUnreadable::windowGone);
      if (found->page) {
        const SimPage& page = *found->page;
        if (page.unreadable) return Unexpected(*page.unreadable);
        Page out{page.address, page.title, {}};
        if (withText && !page.nodes.empty()) {
          SimDocumentSource source(page);
          out.textRuns = documentTextRuns(source, 0u, kMaxDocumentDepth);
        }
        return out;
      }
    }
    // The tree has its own lock, and the pairing logs.
    return readAccessiblePage(window, withText);
  }

 private:
  State& state_;
};

class SimDesktop::State::Pictures final : public WindowCapture {
 public:
  explicit Pictures(State& state) : state_(state) {}

  WindowPicture capture(const BrowserWindow& window, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(state_.mutex);
    ++state_.captures[window.id];
    for (const SimWindow& simWindow : state_.windows) {
      if (simWindow.number != window.id) continue;
      if (simWindow.pictureFailure) return Unexpected(*simWindow.pictureFailure);
      if (state_.captureErrors.count(window.id)) return Unexpected(CaptureFailure::refused);
      if (!simWindow.onScreen)
        return Unexpected(CaptureFailure::stale);  // a minimised window shows old pixels
      if (!simWindow.pixels.rgba.empty()) return std::make_shared<const Image>(simWindow.pixels);
      // A frame no picture could be of (a scene's 1e30) is refused, not allocated.
      constexpr double kLargestSide = 65535;
      if (!(simWindow.frame.size.width <= kLargestSide && simWindow.frame.size.height <= kLargestSide))
        return Unexpected(CaptureFailure::refused);
      auto width = static_cast<std::size_t>(std::max(1.0, simWindow.frame.size.width));
      auto height = static_cast<std::size_t>(std::max(1.0, simWindow.frame.size.height));
      return std::make_shared<const Image>(solidImage(width, height, 0xffffff));
    }
    return Unexpected(CaptureFailure::gone);
  }

 private:
  State& state_;
};

// A handle on a full disk: it opens and seeks, but writes nothing.
class FullDiskHandle final : public FileHandle {
 public:
  explicit FullDiskHandle(std::unique_ptr<FileHandle> inner) : inner_(std::move(inner)) {}
  std::uint64_t seekToEndOfFile() override { return inner_->seekToEndOfFile(); }
  Status writeData(std::string_view) override { return Unexpected(posixError(ENOSPC)); }
  void closeFile() override { inner_->closeFile(); }

 private:
  std::unique_ptr<FileHandle> inner_;
};

// The real file manager, with the application-support folder redirected and failures
// injected where the test asks for them.
class SimDesktop::State::Files final : public LocalFileManager {
 public:
  explicit Files(State& state) : state_(state) {}

  Result<Path> urlForDirectory(SearchPathDirectory, SearchPathDomainMask, bool create) override {
    Path folder;
    {
      std::lock_guard lock(state_.mutex);
      if (state_.applicationSupportError) return Unexpected(*state_.applicationSupportError);
      folder = state_.applicationSupport;
    }
    if (folder.empty()) return Unexpected(posixError(ENOENT));
    if (create) {
      if (Status status = createDirectory(folder, true); !status) return Unexpected(status.error());
    }
    return folder;
  }
  Status createDirectory(const Path& url, bool withIntermediateDirectories) override {
    if (state_.isUnwritable(url) && !std::filesystem::is_directory(url))
      return Unexpected(posixError(EACCES));
    return LocalFileManager::createDirectory(url, withIntermediateDirectories);
  }
  bool createFileAtPath(const std::string& path, const Data* contents) override {
    if (state_.isUnwritable(path)) return false;
    return LocalFileManager::createFileAtPath(path, contents);
  }
  Status writeData(const Data& data, const Path& url) override {
    if (state_.isUnwritable(url)) return Unexpected(posixError(EACCES));
    return LocalFileManager::writeData(data, url);
  }
  std::unique_ptr<FileHandle> fileHandleForWritingAtPath(const std::string& path) override {
    if (state_.isUnwritable(path)) return nullptr;
    auto handle = LocalFileManager::fileHandleForWritingAtPath(path);
    if (handle && state_.isFull(path)) return std::make_unique<FullDiskHandle>(std::move(handle));
    return handle;
  }
  Status moveItem(const Path& from, const Path& to) override {
    if (state_.isUnwritable(from) || state_.isUnwritable(to)) return Unexpected(posixError(EACCES));
    return LocalFileManager::moveItem(from, to);
  }
  Status removeItem(const Path& url) override {
    if (state_.isUnwritable(url)) return Unexpected(posixError(EACCES));
    return LocalFileManager::removeItem(url);
  }
  Result<FileSystemAttributes> attributesOfFileSystemForPath(const std::string& path) override {
    {
      std::lock_guard lock(state_.mutex);
      for (const auto& [folder, space] : state_.fileSystemSpace)
        if (isBelow(path, folder)) return space;
    }
    return LocalFileManager::attributesOfFileSystemForPath(path);
  }

 private:
  State& state_;
};

class SimDesktop::State::Settings final : public UserLocale {
 public:
  explicit Settings(State& state) : state_(state) {}
  std::string timeZoneIdentifier() override {
    std::lock_guard lock(state_.mutex);
    return state_.timeZone;
  }
  std::string localeIdentifier() override {
    std::lock_guard lock(state_.mutex);
    return state_.locale;
  }

 private:
  State& state_;
};

class SimDesktop::State::MainBundle final : public Bundle {
 public:
  explicit MainBundle(State& state) : state_(state) {}
  std::optional<std::string> bundleIdentifier() override {
    std::lock_guard lock(state_.mutex);
    return state_.bundleIdentifier;
  }
  std::string bundlePath() override {
    std::lock_guard lock(state_.mutex);
    return state_.bundlePath;
  }

 private:
  State& state_;
};

class SimDesktop::State::Defaults final : public UserDefaults {
 public:
  explicit Defaults(State& state) : state_(state) {}
  std::optional<std::string> stringForKey(const std::string& key) override {
    std::lock_guard lock(state_.mutex);
    auto it = state_.defaults.find(key);
    if (it == state_.defaults.end()) return std::nullopt;
    return it->second;
  }
  void setString(const std::string& value, const std::string& key) override {
    std::lock_guard lock(state_.mutex);
    state_.defaults[key] = value;
  }

 private:
  State& state_;
};

class SimDesktop::State::Sink final : public LogSink {
 public:
  explicit Sink(State& state) : state_(state) {}
  void write(const LogRecord& record) override { state_.log.write(record); }

 private:
  State& state_;
};

class SimDesktop::State::Queue final : public MainQueue {
 public:
  explicit Queue(State& state) : state_(state) {}
  void async(std::function<void()> work) override {
    asyncAfter(std::chrono::nanoseconds(0), std::move(work));
  }
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
    Date due = state_.clock->now() + std::chrono::duration_cast<Date::duration>(delay);
    std::lock_guard lock(state_.mutex);
    state_.mainQueue.push_back({due, state_.mainQueueSequence++, std::move(work)});
  }

 private:
  State& state_;
};

SimDesktop::SimDesktop() : SimDesktop(Options{}) {}

SimDesktop::SimDesktop(Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.manualClock = std::make_unique<ManualClock>(options.start);
  s.clock = s.manualClock.get();
  s.tasks = std::make_unique<ThreadTaskRuntime>(*s.clock);
  s.screen = std::make_unique<State::Screen>(s);
  s.windowList = std::make_unique<State::Windows>(s);
  s.browsers = std::make_unique<State::Browsers>(s);
  s.pageReader = std::make_unique<State::PageReader>(s);
  s.pictures = std::make_unique<State::Pictures>(s);
  s.files = std::make_unique<State::Files>(s);
  s.userLocale = std::make_unique<State::Settings>(s);
  s.bundle = std::make_unique<State::MainBundle>(s);
  s.userDefaults = std::make_unique<State::Defaults>(s);
  s.sink = std::make_unique<State::Sink>(s);
  s.queue = std::make_unique<State::Queue>(s);
  s.accessibility = std::make_unique<SimAccessibility>();
}

SimDesktop::~SimDesktop() {
  // Tasks may still reach the families while they wind down.
  state_->tasks->cancelAll();
  uninstall();
}

Platform SimDesktop::platform() {
  State& s = *state_;
  Platform p;
  p.clock = s.clock;
  p.tasks = s.tasks.get();
  p.log = s.sink.get();
  p.mainQueue = s.queue.get();
  p.files = s.files.get();
  p.userLocale = s.userLocale.get();
  p.bundle = s.bundle.get();
  p.userDefaults = s.userDefaults.get();
  p.screenCapture = s.screen.get();
  p.windowList = s.windowList.get();
  p.browserWindows = s.browsers.get();
  p.pages = s.pageReader.get();
  p.windowCapture = s.pictures.get();
  p.accessibility = s.accessibility.get();
  return p;
}

void SimDesktop::install() {
  uninstall();
  state_->installed = std::make_unique<InstalledPlatform>(platform());
}

void SimDesktop::uninstall() { state_->installed.reset(); }

void SimDesktop::addApplication(SimApplication application) {
  std::lock_guard lock(state_->mutex);
  state_->applications.push_back(std::move(application));
}

void SimDesktop::removeApplication(pid_t pid) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->applications, [&](const SimApplication& app) { return app.pid == pid; });
}

void SimDesktop::addWindow(SimWindow window) {
  std::lock_guard lock(state_->mutex);
  state_->windows.push_back(std::move(window));
}

void SimDesktop::removeWindow(std::uint32_t number) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->windows, [&](const SimWindow& window) { return window.number == number; });
}

bool SimDesktop::updateWindow(std::uint32_t number, const std::function<void(SimWindow&)>& change) {
  std::lock_guard lock(state_->mutex);
  for (SimWindow& window : state_->windows) {
    if (window.number != number) continue;
    change(window);
    return true;
  }
  return false;
}

std::optional<SimWindow> SimDesktop::window(std::uint32_t number) const {
  std::lock_guard lock(state_->mutex);
  for (const SimWindow& window : state_->windows)
    if (window.number == number) return window;
  return std::nullopt;
}

std::vector<SimWindow> SimDesktop::windows() const {
  std::lock_guard lock(state_->mutex);
  return state_->windows;
}

std::vector<SimApplication> SimDesktop::applications() const {
  std::lock_guard lock(state_->mutex);
  return state_->applications;
}

void SimDesktop::failEnumeration(std::optional<Error> error) {
  std::lock_guard lock(state_->mutex);
  state_->enumerationError = std::move(error);
}

void SimDesktop::failApplicationSupport(std::optional<Error> error) {
  std::lock_guard lock(state_->mutex);
  state_->applicationSupportError = std::move(error);
}

void SimDesktop::failWindowList(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->windowListFails = fail;
}

void SimDesktop::failCapture(std::uint32_t number, std::optional<Error> error) {
  std::lock_guard lock(state_->mutex);
  if (error)
    state_->captureErrors[number] = *error;
  else
    state_->captureErrors.erase(number);
}

void SimDesktop::makeUnwritable(const Path& folder) {
  std::lock_guard lock(state_->mutex);
  state_->unwritable.push_back(folder);
}

void SimDesktop::makeWritable(const Path& folder) {
  std::lock_guard lock(state_->mutex);
  std::erase(state_->unwritable, folder);
}

void SimDesktop::makeFull(const Path& folder) {
  std::lock_guard lock(state_->mutex);
  state_->full.push_back(folder);
}

void SimDesktop::makeNotFull(const Path& folder) {
  std::lock_guard lock(state_->mutex);
  std::erase(state_->full, folder);
}

void SimDesktop::setFileSystemSpace(const Path& folder, std::optional<FileSystemAttributes> space) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->fileSystemSpace, [&](const auto& entry) { return entry.first == folder; });
  if (space) state_->fileSystemSpace.emplace_back(folder, *space);
}

int SimDesktop::pageReadCount(std::uint32_t number) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->pageReads.find(number);
  return found == state_->pageReads.end() ? 0 : found->second;
}

int SimDesktop::captureCount(std::uint32_t number) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->captures.find(number);
  return found == state_->captures.end() ? 0 : found->second;
}

SimAccessibility& SimDesktop::accessibility() { return *state_->accessibility; }

void SimDesktop::onShareableContent(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->shareableContentHook = std::move(hook);
}

void SimDesktop::setApplicationSupportFolder(Path folder) {
  std::lock_guard lock(state_->mutex);
  state_->applicationSupport = std::move(folder);
}

void SimDesktop::setTimeZone(std::string identifier) {
  std::lock_guard lock(state_->mutex);
  state_->timeZone = std::move(identifier);
}

void SimDesktop::setLocale(std::string identifier) {
  std::lock_guard lock(state_->mutex);
  state_->locale = std::move(identifier);
}

void SimDesktop::setBundleIdentifier(std::optional<std::string> identifier) {
  std::lock_guard lock(state_->mutex);
  state_->bundleIdentifier = std::move(identifier);
}

void SimDesktop::setBundlePath(std::string path) {
  std::lock_guard lock(state_->mutex);
  state_->bundlePath = std::move(path);
}

ManualClock& SimDesktop::manualClock() { return *state_->manualClock; }

Clock& SimDesktop::clock() { return *state_->clock; }

void SimDesktop::advance(std::chrono::nanoseconds by) { manualClock().advance(by); }

void SimDesktop::setNow(Date date) { state_->manualClock->setNow(date); }

ThreadTaskRuntime& SimDesktop::tasks() { return *state_->tasks; }

void SimDesktop::waitForIdle() { state_->tasks->waitForIdle(); }

MemoryLogSink& SimDesktop::log() { return state_->log; }

int SimDesktop::runMainQueue() {
  int ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(state_->mutex);
      Date now = state_->clock->now();
      auto& queue = state_->mainQueue;
      auto next = queue.end();
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->due > now) continue;
        if (next == queue.end() || it->due < next->due ||
            (it->due == next->due && it->sequence < next->sequence))
          next = it;
      }
      if (next == queue.end()) return ran;
      work = std::move(next->work);
      queue.erase(next);
    }
    work();
    ++ran;
  }
}

int SimDesktop::enumerationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->enumerations;
}

int SimDesktop::windowListReadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->windowListReads;
}

}  // namespace lumaret::platform::sim

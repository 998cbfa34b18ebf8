#include "capture/capture_cycle.h"

#include <exception>
#include <mutex>
#include <set>

#include "capture/app_data.h"
#include "capture/privacy_filter.h"
#include "capture/text_extraction.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "utf8.h"

namespace lumaret {

std::atomic<bool> gIsCapturing{false};

namespace {
std::atomic<unsigned> gAttention{0};
std::mutex gAttentionListenerMutex;
std::function<void()> gAttentionListener;
}  // namespace

void setCaptureAttention(CaptureAttention what, bool on) {
  const auto bit = static_cast<unsigned>(what);
  const unsigned before = on ? gAttention.fetch_or(bit) : gAttention.fetch_and(~bit);
  if (((before & bit) != 0) == on) return;
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(gAttentionListenerMutex);
    listener = gAttentionListener;
  }
  if (listener) listener();
}

unsigned captureAttention() { return gAttention.load(); }

void onCaptureAttentionChange(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(gAttentionListenerMutex);
  gAttentionListener = std::move(listener);
}
platform::TaskHandle gCaptureTask;
std::map<std::uint32_t, std::shared_ptr<LumaretWindow>> gWindows;

namespace {

// Start and pause may come from the main thread and from action tasks at once; the
// slot's check-and-replace must not interleave.
std::mutex gCaptureTaskMutex;

std::mutex gArchiversMutex;
WindowArchiver gChromeArchiverOverride;
WindowArchiver gSafariArchiverOverride;

WindowArchiver archiverFor(ArchiverVariant variant) {
  {
    std::lock_guard lock(gArchiversMutex);
    const WindowArchiver& override =
        variant == ArchiverVariant::chrome ? gChromeArchiverOverride : gSafariArchiverOverride;
    if (override) return override;
  }
  return variant == ArchiverVariant::chrome ? WindowArchiver(archiveChromeWindow)
                                            : WindowArchiver(archiveSafariWindow);
}

}  // namespace

bool isOwnInterfaceTitle(const std::optional<std::string>& title) {
  return title && sameTitle(*title, kOwnInterfaceTitle);
}

ArchiverVariant archiverVariantFor(platform::BrowserFamily browser) {
  return browser == platform::BrowserFamily::chromium ? ArchiverVariant::chrome : ArchiverVariant::safari;
}

void setWindowArchiversForTesting(WindowArchiver chrome, WindowArchiver safari) {
  std::lock_guard lock(gArchiversMutex);
  gChromeArchiverOverride = std::move(chrome);
  gSafariArchiverOverride = std::move(safari);
}

void startCapturing() {
  std::lock_guard lock(gCaptureTaskMutex);
  gIsCapturing = true;
  platform::TaskHandle previous = gCaptureTask;
  // A loop that was never paused is still running and reads the flag at its next head:
  // a second loop beside it would share the unlocked table.
  if (previous && !previous->isCancelled() && !previous->isFinished()) return;
  gCaptureTask = platform::taskRuntime().detach(platform::TaskPriority::background, [previous] {
    // A paused loop may still be finishing its pass: start only once it has ended.
    if (previous) previous->wait();
    if (platform::isCurrentTaskCancelled()) return;
    captureLoop();
  });
}

void pauseCapturing() {
  std::lock_guard lock(gCaptureTaskMutex);
  gIsCapturing = false;
  if (gCaptureTask) gCaptureTask->cancel();
}

platform::TaskHandle captureTask() {
  std::lock_guard lock(gCaptureTaskMutex);
  return gCaptureTask;
}

void captureLoop() {
  while (gIsCapturing) {
    capturePass();
    platform::Status slept = platform::taskRuntime().sleep(kCapturePause);
    if (!slept) {
      // Only a pause or a quit cancels the task: that is no error, and says so only in the
      // full log.
      const platform::Logger logger = platform::appLogger("Lumaret App");
      if (platform::isCurrentTaskCancelled())
        logger.log("Error starting screen capture: %{public}s", slept.error().localizedDescription);
      else
        logger.error("Error starting screen capture: %{public}s", slept.error().localizedDescription);
      // A cancelled task stays cancelled, so every later sleep would fail at once and
      // the loop would run passes back to back if it went on after a quick restart.
      return;
    }
  }
}

bool isBrowserWindow(const platform::BrowserWindow& window) {
  // Only what is on screen is archived: a minimised window or one on another workspace would
  // give old pixels, or none.
  if (window.minimised || !window.onCurrentWorkspace) return false;
  if (!window.described) {
    platform::appLogger("Capturer").error("Error: Window info is nil");
    return false;
  }
  return window.title.has_value();
}

std::vector<platform::BrowserWindow> getAllBrowserWindows() {
  platform::Logger logger = platform::appLogger("Capturer");
  Expected<std::vector<platform::BrowserWindow>, platform::Error> listed = platform::browserWindows().list();
  if (!listed) {
    logger.error("Error getting all browser windows: %s", listed.error().localizedDescription);
    return {};
  }
  std::vector<platform::BrowserWindow> browserWindows;
  for (platform::BrowserWindow& window : *listed)
    if (isBrowserWindow(window)) browserWindows.push_back(std::move(window));
  logger.log("Found %ld active browser windows", static_cast<long>(browserWindows.size()));
  return browserWindows;
}

void capturePass() {
  platform::Logger logger = platform::appLogger("Capturer");
  logger.log("Start Screen Capturing from logger");
  // Once per pass: a pass that crosses midnight keeps the day it started on.
  std::string dateText = makeDateText(platform::now());

  std::optional<platform::Path> appData = getAppDataFolder();
  if (!appData) {
    logger.log("Could not get app support folder URL");
    return;
  }
  const std::optional<platform::Path> dayFolder = createDayFolder(appData->string(), dateText);
  if (!dayFolder) return;                            // logged; the next pass tries again
  if (!privacyFilter().beginPass(*appData)) return;  // disk below its floor, or settings unreadable

  std::vector<platform::BrowserWindow> windows = getAllBrowserWindows();
  std::set<std::uint32_t> active;
  for (const platform::BrowserWindow& window : windows) active.insert(window.id);
  for (auto it = gWindows.begin(); it != gWindows.end();) {
    if (active.count(it->first)) {
      ++it;
      continue;
    }
    logger.log("WindowID %{public}u is no longer active, removing from gWindows", it->first);
    it = gWindows.erase(it);
  }

  for (const platform::BrowserWindow& window : windows) {
    std::uint32_t number = window.id;
    if (isOwnInterfaceTitle(window.title)) {
      logger.log("Lumaret's own interface found, won't archive!");
      continue;
    }
    if (privacyFilter().skipWindow(window)) continue;
    // A capture now would show the popup (and the address typed into it) under this page's
    // address; the next pass sees the page again. The window's record stays as it was.
    if (window.popupShown) {
      logger.log("A popup lies over the page, waiting for the next pass");
      continue;
    }
    if (!gWindows.count(number)) {
      auto record = std::make_shared<LumaretWindow>();
      record->window = window;
      gWindows.emplace(number, std::move(record));
    }
    auto entry = gWindows.find(number);
    if (entry == gWindows.end() || !entry->second || !entry->second->window) {
      logger.error("Failed to find lumaretWindow for window ID %{public}u", number);
      continue;
    }
    std::shared_ptr<LumaretWindow> record = entry->second;
    // The archiver gets the description of the pass that last stored it; the record
    // moves on to this pass's description.
    platform::BrowserWindow handed = *record->window;
    record->window = window;

    try {
      ArchiveResult archived =
          archiverFor(archiverVariantFor(window.browser))(handed, dateText, *dayFolder, record);
      if (!archived) logger.error("Error capturing AX content: %{public}@", archived.error().description());
    } catch (const std::exception& error) {
      // Errors of any kind are treated alike: logged, and on to the next window.
      logger.error("Error capturing AX content: %{public}@", std::string(error.what()));
    }
  }
}

}  // namespace lumaret

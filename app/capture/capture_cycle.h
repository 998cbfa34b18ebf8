#pragma once
// The capture cycle: while capturing is on, one background task runs passes with a
// 5-second pause after each. A pass lists the browser windows on screen, keeps one
// record per window in gWindows, and hands each window to its archiver.
//
// Threads: gWindows and its records belong to the running capture loop alone (and to
// the archiver call it awaits). startCapturing and pauseCapturing may be called from
// any thread. At most one loop ever runs: a paused loop ends at its next loop head or
// failed sleep, and a loop started while an earlier one winds down waits for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/archiver.h"
#include "capture/lumaret_window.h"
#include "platform/browser_windows.h"
#include "platform/foundation.h"
#include "platform/tasks.h"
#include "platform/titles.h"

namespace lumaret {

inline constexpr std::chrono::nanoseconds kCapturePause{5'000'000'000};
inline constexpr std::string_view kOwnInterfaceTitle = "lumaret - Your Personal Web Archive";

extern std::atomic<bool> gIsCapturing;

// What keeps capture from running although the user has not paused it, for the status item
// to say: the permissions not yet granted, the disk below its floor. Any thread.
enum class CaptureAttention : unsigned { permissions = 1, disk = 2 };
void setCaptureAttention(CaptureAttention what, bool on);
unsigned captureAttention();  // the CaptureAttention bits now set
// Called (on the thread that changed it) whenever the bits change; one listener.
void onCaptureAttentionChange(std::function<void()> listener);
// The capture task's slot; read it through captureTask().
extern platform::TaskHandle gCaptureTask;
// Window number -> record. Only the capture loop touches it.
extern std::map<std::uint32_t, std::shared_ptr<LumaretWindow>> gWindows;

// Switches capturing on: a new background task runs captureLoop, its first pass at once.
// When the task in the slot is still running uncancelled, it simply goes on. Returns at once.
void startCapturing();
// Switches capturing off: the task in the slot is cancelled (its handle stays). A
// sleeping loop ends at once; a pass under way finishes first. Returns at once.
void pauseCapturing();
platform::TaskHandle captureTask();

void captureLoop();
void capturePass();
// The browser windows of this pass, front to back: those on screen (not minimised, on the
// current workspace) that the desktop describes with a title.
std::vector<platform::BrowserWindow> getAllBrowserWindows();
bool isBrowserWindow(const platform::BrowserWindow& window);

// Application names compare after full Unicode lower-casing, titles by canonical
// equivalence without direction marks (sameTitle); both compare whole texts.
using platform::lowercasedApplicationName;
bool isOwnInterfaceTitle(const std::optional<std::string>& title);

// The archiver of a browser's windows: Chrome's for the Chromium family, Safari's for Firefox
// (the desktop tells the browsers by their application names: platform::browserFamilyOf).
using WindowArchiver = std::function<ArchiveResult(const platform::BrowserWindow&, const std::string&,
                                                   const platform::Path&, std::shared_ptr<LumaretWindow>)>;
ArchiverVariant archiverVariantFor(platform::BrowserFamily browser);

// Tests replace the two archivers to watch the dispatch; empty functions restore them.
void setWindowArchiversForTesting(WindowArchiver chrome, WindowArchiver safari);

}  // namespace lumaret

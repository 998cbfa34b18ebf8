#pragma once
// The window archivers: archive one browser window once (screenshot, similarity check,
// page record). Called by the capture pass, one window at a time, on the capture task.
//
// An archiver reads the desktop through the seam alone: the window's description now
// (browserWindows().describe), its page's address and title before any screenshot
// (pages().readWithoutText), one picture (windowCapture()), and the page's text only for a
// screenshot it keeps (pages().read).
//
// Contract with the pass: when a call returns, all its work on the window is done and
// both files, if any, are written and closed. The archivers read `record->window` and
// read and replace `record->prevImage` (with `record->prevImageHash`); they change
// nothing else and never touch the window table. A failure is returned, never thrown.
//
// Files of one page, in this order: the screenshot "<stem>.png", complete; then the page
// record, written as "<stem>.txt.part" and renamed to "<stem>.txt" once complete, so the
// server never reads a half-written record.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "capture/lumaret_error.h"
#include "capture/lumaret_window.h"
#include "capture/text_extraction.h"
#include "expected.h"
#include "page_record_format.h"
#include "platform/browser_windows.h"
#include "platform/foundation.h"

namespace lumaret {

// Done (archived, or rightly left alone: a closed window, an excluded page, a near
// duplicate), or why the window could not be archived.
using ArchiveResult = Expected<void, LumaretError>;

// Google Chrome windows.
ArchiveResult archiveChromeWindow(const platform::BrowserWindow& window, const std::string& dateText,
                                  const platform::Path& dayFolder, std::shared_ptr<LumaretWindow> record);
// Safari and Firefox windows.
ArchiveResult archiveSafariWindow(const platform::BrowserWindow& window, const std::string& dateText,
                                  const platform::Path& dayFolder, std::shared_ptr<LumaretWindow> record);

// The archiver's trace lines for standard output (a page's word limit, "URL is empty.", and the
// Firefox archiver's unmatched window) are written there only when this is on (--verbose); a
// capture every few seconds must not fill the terminal. Off by default.
void setStandardOutputLines(bool on);

// How long a window's picture may take before it is given up for this pass.
inline constexpr std::chrono::seconds kScreenshotDeadline{5};

// Word limits of the page text: a new address, and one archived before in this process.
inline constexpr std::size_t kWordLimitNewURL = 10000;
inline constexpr std::size_t kWordLimitVisitedURL = 2;

// Page addresses archived in this process, in canonical (NFC) form. Only isVisitedURL
// touches it, on the capture task; it is never cleared.
extern std::unordered_set<std::string> gVisitedURLs;

// Takes a screenshot of `record.window` and writes it to `screenshotFile` unless it is
// the same view as the window's last archived screenshot (classifyView): close by the hash,
// at the same `address` (fragment included), and under the same `title` (sameTitle) or under
// a title that alone changed within a minute of that screenshot. True when a new file was
// written; `record.prevImage`, `prevImageHash`, `prevImageTitle`, `prevImageAddress` and
// `prevImageTime` then describe it. Never fails.
bool captureScreenshot(LumaretWindow& record, const platform::Path& screenshotFile, std::string_view title,
                       std::string_view address);

// Near duplicates: pHash distance below the facility's threshold. Both forms log the
// distance line; the first hashes the two encoded images, the second takes the hashes of
// their pixels, which are the same numbers. An image that cannot be decoded is never a
// near duplicate.
bool isSimilarImage(const platform::Data& previous, const platform::Data& next);
bool isSimilarImage(std::uint64_t previousHash, std::uint64_t nextHash);

// True when `address` was archived before in this process; remembers it otherwise. The
// empty address is never remembered (and prints "URL is empty.").
bool isVisitedURL(const std::string& address);

// Writes the page record (page_record_bytes) at `location` (see the file comment), its text
// cut to `wordLimit` words. Write errors are logged in `logCategory`; nothing is left under
// the record's name then.
void writePageRecord(const platform::Path& location, const PageRecord& page, std::size_t wordLimit,
                     std::string_view logCategory);

}  // namespace lumaret

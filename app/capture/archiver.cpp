#include "capture/archiver.h"

#include <atomic>
#include <iostream>

#include "capture/app_data.h"
#include "capture/privacy_filter.h"
#include "capture/skip_rules.h"
#include "capture/view_rules.h"
#include "platform/image_hash.h"
#include "platform/log.h"
#include "platform/pages.h"
#include "platform/window_capture.h"
#include "utf8.h"

namespace lumaret {

std::unordered_set<std::string> gVisitedURLs;

namespace {

std::atomic<bool> gStandardOutputLines{false};

// The three trace lines, on standard output when asked for (setStandardOutputLines).
void printLine(std::string_view line) {
  if (gStandardOutputLines) std::cout << line << std::endl;
}

platform::PixelView pixelsOf(const platform::Image& image) {
  return platform::PixelView{image.rgba.data(), static_cast<uint32_t>(image.width),
                             static_cast<uint32_t>(image.height), image.width * 4,
                             platform::PixelFormat::RGBA8};
}

// Whether the capture can be encoded as PNG at its own size; checked before the
// similarity decision so that an image that cannot be encoded is reported as such
// whatever the previous screenshot was.
bool isEncodable(const platform::Image& image) {
  if (image.width == 0 || image.height == 0) return false;
  if (image.width > platform::kMaxEncodeDimension || image.height > platform::kMaxEncodeDimension)
    return false;
  return image.rgba.size() / 4 / image.width >= image.height;
}

// The message of a page that cannot be read, as the archivers have always put it.
std::string unreadableMessage(platform::PageUnreadable why, const std::string& title) {
  return why == platform::PageUnreadable::browserNotReadable ? "Can't find AXWindows for the application"
                                                             : "Can't find matching AXWindow for " + title;
}

ArchiveResult archiveWindow(ArchiverVariant variant, const platform::BrowserWindow& window,
                            const std::string& dateText, const platform::Path& dayFolder,
                            LumaretWindow& record) {
  const platform::Logger logger = platform::appLogger(archiverLogCategory(variant));

  // A window that closed (or left the screen) since the enumeration: nothing to do, nothing to say.
  const std::optional<platform::BrowserWindow> now = platform::browserWindows().describe(window.id);
  if (!now || now->minimised || !now->onCurrentWorkspace) return {};
  if (!now->title) return Unexpected(LumaretError::AXWindowError("Can't get pid and windowName"));

  const std::string title = normalizeTitle(*now->title);
  if (variant == ArchiverVariant::chrome) logger.log("curr title: %s", title);

  // The handed description is the previous pass's: its frame first, under the title of now.
  platform::BrowserWindow asked = window;
  asked.title = now->title;
  platform::PageReading page = platform::pages().readWithoutText(asked);
  // A window moved or resized since then would be lost for a pass. The record holds this
  // pass's frame, from the same window list.
  if (!page && page.error() == platform::PageUnreadable::noMatchingFrame && record.window &&
      !(record.window->frame == window.frame)) {
    asked.frame = record.window->frame;
    page = platform::pages().readWithoutText(asked);
    if (page) logger.log("Window moved since the last pass, matched at its new frame");
  }
  if (!page) {
    if (page.error() == platform::PageUnreadable::windowGone) return {};
    std::string message = unreadableMessage(page.error(), title);
    if (variant == ArchiverVariant::safari && page.error() == platform::PageUnreadable::noMatchingFrame)
      printLine(message);
    return Unexpected(LumaretError::AXWindowError(std::move(message)));
  }
  const std::string address = std::move(page->address);

  // The day folder lies in the AppData folder (createDayFolder).
  if (isBrowserOwnPage(address, dayFolder.parent_path())) {
    logger.log("Browser's own page found, won't archive: %s", address);
    return {};
  }
  // The archive's own pages hold what the archive holds (and a Privacy page the excluded
  // sites' names): never archived, whatever their title. Their address is not logged.
  if (isArchiveServerPage(address)) {
    logger.log("Lumaret's own page found, won't archive!");
    return {};
  }
  // A window without a web page is the browser's own (a history manager, a dialog).
  if (address.empty()) {
    logger.log("Window shows no web page, won't archive!");
    return {};
  }
  // The address is known before the screenshot: a page of an excluded site leaves no pixels.
  if (privacyFilter().isExcludedPage(address)) return {};

  const std::string timestamp = archiveTimestamp();
  const PagePaths paths = makePagePaths(dayFolder, dateText, uniquePageStem(timestamp));
  if (!captureScreenshot(record, paths.screenshotFile, title, address)) {
    platform::appLogger("Capturer").log("no screenshot captured so abort archiving this time.");
    return {};
  }

  PageRecord pageRecord;
  pageRecord.address = address;
  pageRecord.screenshot_id = paths.screenshotId;
  pageRecord.archive_time = timestamp;
  pageRecord.title = normalizeTitle(title);
  std::size_t wordLimit = kWordLimitNewURL;
  if (isVisitedURL(pageRecord.address)) {
    logger.log("Url %s already visited, don't save off-screen text again!", pageRecord.address);
    wordLimit = kWordLimitVisitedURL;
  }
  // The page's text, read only now that its screenshot is kept. A window gone in between, or
  // one that went to another address (which the rules above never saw), leaves a record
  // without text.
  const platform::PageReading withText = platform::pages().read(asked);
  const bool samePage = withText && withText->address == address;
  pageRecord.text_lines = {samePage ? pageText(withText->textRuns) : std::string()};
  writePageRecord(paths.pageRecord, pageRecord, wordLimit, archiverLogCategory(variant));
  logger.log("Metadata saved at: %s", paths.pageRecord.string());
  return {};
}

}  // namespace

ArchiveResult archiveChromeWindow(const platform::BrowserWindow& window, const std::string& dateText,
                                  const platform::Path& dayFolder, std::shared_ptr<LumaretWindow> record) {
  return archiveWindow(ArchiverVariant::chrome, window, dateText, dayFolder, *record);
}

ArchiveResult archiveSafariWindow(const platform::BrowserWindow& window, const std::string& dateText,
                                  const platform::Path& dayFolder, std::shared_ptr<LumaretWindow> record) {
  return archiveWindow(ArchiverVariant::safari, window, dateText, dayFolder, *record);
}

bool captureScreenshot(LumaretWindow& record, const platform::Path& screenshotFile, std::string_view title,
                       std::string_view address) {
  const platform::Logger logger = platform::appLogger("Capturer");
  if (!record.window) {
    logger.error("Failed to fetch screenshot.");
    return false;
  }
  const platform::WindowPicture captured = platform::windowCapture().capture(
      *record.window, std::chrono::steady_clock::now() + kScreenshotDeadline);
  if (!captured) {
    logger.error("Failed to fetch screenshot.");
    return false;
  }
  const platform::Image& image = **captured;
  if (!isEncodable(image)) {
    logger.error("Error converting NSImage to PNG data");
    return false;
  }
  const platform::PixelView pixels = pixelsOf(image);
  // PNG is lossless, so the hash of these pixels is the hash of the PNG made of them:
  // comparing hashes of pixels decides exactly as comparing the encoded images would,
  // without encoding a screenshot that is then thrown away.
  const std::uint64_t hash = platform::perceptualHash(pixels).value_or(0);
  const platform::Date now = platform::now();
  if (!record.prevImage.empty()) {
    const std::optional<std::uint64_t> previousHash =
        record.prevImageHash ? record.prevImageHash
                             : platform::perceptualHash(std::span<const uint8_t>(record.prevImage));
    const bool nearDuplicate = previousHash && isSimilarImage(*previousHash, hash);
    const KeptView last{record.prevImageTitle, record.prevImageAddress, record.prevImageTime,
                        record.prevImageFirstAtAddress};
    switch (classifyView(last, nearDuplicate, title, address, now)) {
      case ViewChange::picture:
        break;
      case ViewChange::address:
        logger.log("Close to duplicate image found, but the address changed: archiving!");
        break;
      case ViewChange::title:
        logger.log("Close to duplicate image found, but the title changed: archiving!");
        break;
      case ViewChange::nearDuplicate:
        logger.log("Close to duplicate image found, won't archive!");
        return false;
      case ViewChange::tickingTitle:
        logger.log(
            "Close to duplicate image found, only the title changed within a minute: won't archive yet!");
        return false;
    }
  }
  std::optional<platform::Data> png = platform::encodePng(pixels);
  if (!png) {
    logger.error("Error converting NSImage to PNG data");
    return false;
  }
  if (const platform::Status written = platform::fileManager().writeData(*png, screenshotFile); !written) {
    logger.error("Error saving screenshot: %s", written.error().localizedDescription);
    return false;
  }
  record.prevImageFirstAtAddress = record.prevImage.empty() || !sameAddress(record.prevImageAddress, address);
  record.prevImage = std::move(*png);
  record.prevImageHash = hash;
  record.prevImageTitle = std::string(title);
  record.prevImageAddress = std::string(address);
  record.prevImageTime = now;
  logger.log("Screenshot saved at: %s", screenshotFile.string());
  return true;
}

void setStandardOutputLines(bool on) { gStandardOutputLines = on; }

bool isSimilarImage(std::uint64_t previousHash, std::uint64_t nextHash) {
  static const std::int64_t threshold = platform::kPHashSimilarityThreshold;
  const std::int64_t distance = platform::hashDistance(previousHash, nextHash);
  platform::appLogger("Utils").log("Hashed distance: %lld, Threshold: %lld", distance, threshold);
  return distance < threshold;
}

bool isSimilarImage(const platform::Data& previous, const platform::Data& next) {
  const auto previousHash = platform::perceptualHash(std::span<const uint8_t>(previous));
  const auto nextHash = platform::perceptualHash(std::span<const uint8_t>(next));
  if (!previousHash || !nextHash) return false;
  return isSimilarImage(*previousHash, *nextHash);
}

bool isVisitedURL(const std::string& address) {
  if (address.empty()) {
    printLine("URL is empty.");
    return false;
  }
  return !gVisitedURLs.insert(canonical_text(address)).second;
}

void writePageRecord(const platform::Path& location, const PageRecord& page, std::size_t wordLimit,
                     std::string_view logCategory) {
  platform::FileManager& files = platform::fileManager();
  const platform::Logger logger = platform::appLogger(logCategory);
  // The reader takes every "*.txt" as complete, so the record is written under a name it
  // ignores and renamed when done. The name is created afresh: a leftover of an earlier
  // run must not end up in front of this record.
  platform::Path partial = location;
  partial += ".part";
  files.createFileAtPath(partial.string(), nullptr);
  std::unique_ptr<platform::FileHandle> handle = files.fileHandleForWritingAtPath(partial.string());
  if (!handle) {
    (void)files.removeItem(partial);  // may not exist; nothing was written
    return;
  }
  handle->seekToEndOfFile();
  PageRecord limited = page;
  for (std::string& line : limited.text_lines) line = limit_words(line, wordLimit);
  printLine(std::to_string(wordLimit));
  platform::Status status = handle->writeData(page_record_bytes(limited));
  handle->closeFile();
  if (status) status = files.moveItem(partial, location);
  if (!status) {
    logger.error("Error writing page record %s: %s", location.string(), status.error().localizedDescription);
    (void)files.removeItem(partial);  // the failure above is the one that matters
  }
}

}  // namespace lumaret

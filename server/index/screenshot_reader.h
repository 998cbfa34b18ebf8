#pragma once
// The costly part of indexing a page record, with no effect on the AppData folder: its
// screenshot decoded, its text recognised and its WebP archive encoded in memory. The
// indexer's own thread does this for a lone record; ScreenshotReaders does it ahead, on a
// thread per core, while a backlog waits.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/day_files.h"
#include "index/indexer_failure.h"

namespace tesseract {
class TessBaseAPI;
}

namespace lumaret::server {

class OcrBandCache;

// What the screenshot gives its row and its archive.
struct ReadScreenshot {
  std::string ocr_text;            // normalised
  std::string ocr_parts;           // the parts of its words that punctuation joined (word_parts)
  std::vector<std::uint8_t> webp;  // the archive's bytes; empty when not asked for
};

// A screenshot's reading, with the identity of the file that was read (empty when it could
// not even be opened), so that the indexer uses it only for that same file.
struct ScreenshotReading {
  std::string identity;
  Expected<ReadScreenshot, Failure> outcome;
};

// An OCR engine created at its first use, so that a pass without screenshots creates none.
// Engines are created only while none recognises through read_screenshot: creating one sets
// some of Tesseract's process-wide parameters.
// REQUIRES: used by one thread at a time.
class LazyOcrEngine {
 public:
  explicit LazyOcrEngine(std::string tessdata_prefix);
  ~LazyOcrEngine();
  // The engine, or a failure of the pass (the model folder is missing, say).
  Expected<tesseract::TessBaseAPI*, Failure> get();

 private:
  std::string tessdata_prefix_;
  std::unique_ptr<tesseract::TessBaseAPI> engine_;
};

// Called after each step of a reading: "decoded", "recognised", "encoded". Tests stop or
// hold a reading there; nothing is on disk yet at any of them.
using ReadingHook = std::function<void(std::string_view step)>;

// Reads the screenshot at `path` with `engine`, taking the text of bands read before from
// `band_cache` (may be null).
ScreenshotReading read_screenshot(LazyOcrEngine& engine, const std::filesystem::path& path, bool with_archive,
                                  OcrBandCache* band_cache, const ReadingHook& hook = {});

// Reads screenshots ahead of the indexer while a backlog waits: a thread per worker, each
// with an OCR engine of its own, taking the screenshots in the order they were added. A
// reading waits in memory (the text and the encoded archive) until the indexer takes it,
// so a kill at any moment leaves nothing of it in the AppData folder.
// REQUIRES: add and take are called by one thread (the indexer's); the hook may be called
// from every worker at once.
class ScreenshotReaders {
 public:
  ScreenshotReaders(std::string tessdata_prefix, int workers, OcrBandCache* band_cache,
                    ReadingHook hook = {});
  // Readings not yet begun are dropped; the running ones end first.
  ~ScreenshotReaders();
  ScreenshotReaders(const ScreenshotReaders&) = delete;
  ScreenshotReaders& operator=(const ScreenshotReaders&) = delete;

  void add(const std::filesystem::path& screenshot);
  // Waits for the reading of a screenshot that was added and hands it over; nullopt for
  // one that was not.
  std::optional<ScreenshotReading> take(const std::filesystem::path& screenshot);

 private:
  void work(LazyOcrEngine& engine);

  const std::string tessdata_prefix_;
  OcrBandCache* const band_cache_;
  const ReadingHook hook_;
  std::mutex mutex_;
  std::condition_variable queued_, done_;
  std::deque<std::filesystem::path> queue_;  // GUARDED_BY(mutex_)
  std::map<std::filesystem::path, std::optional<ScreenshotReading>>
      jobs_;               // GUARDED_BY(mutex_); set when done
  bool stopping_ = false;  // GUARDED_BY(mutex_)
  std::vector<std::thread> threads_;
};

// The number of cores this process may run on (at least 1).
int available_cores();

}  // namespace lumaret::server

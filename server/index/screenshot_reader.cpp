#include "index/screenshot_reader.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <shared_mutex>

#include "base/text.h"
#include "db/search_tokenizer.h"
#include "index/image.h"
#include "index/ocr.h"

namespace lumaret::server {

namespace fs = std::filesystem;

namespace {

// Loading a model sets some of Tesseract's process-wide parameters, which recognition in any
// engine reads: an engine is created only while no engine recognises. A creation that waits
// goes before recognitions not yet begun, so that busy readers cannot hold it off. Lockable
// as a shared mutex: exclusively to create an engine, shared to recognise.
class EngineGate {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return !creating_ && recognising_ == 0; });
    --waiting_;
    creating_ = true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      creating_ = false;
    }
    changed_.notify_all();
  }
  void lock_shared() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !creating_ && waiting_ == 0; });
    ++recognising_;
  }
  void unlock_shared() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --recognising_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;        // GUARDED_BY(mutex_): creations waiting
  bool creating_ = false;  // GUARDED_BY(mutex_)
  int recognising_ = 0;    // GUARDED_BY(mutex_)
};

EngineGate& engine_gate() {
  static EngineGate gate;
  return gate;
}

}  // namespace

LazyOcrEngine::LazyOcrEngine(std::string tessdata_prefix) : tessdata_prefix_(std::move(tessdata_prefix)) {}

LazyOcrEngine::~LazyOcrEngine() = default;

Expected<tesseract::TessBaseAPI*, Failure> LazyOcrEngine::get() {
  if (!engine_) {
    std::lock_guard<EngineGate> creating(engine_gate());
    try {
      engine_ = create_ocr_engine(tessdata_prefix_);
    } catch (const std::exception& e) {
      return Unexpected(
          Failure{FailureKind::PASS, std::string("[INDEXER] cannot create the OCR engine: ") + e.what()});
    }
  }
  return engine_.get();
}

ScreenshotReading read_screenshot(LazyOcrEngine& engine, const fs::path& path, bool with_archive,
                                  OcrBandCache* band_cache, const ReadingHook& hook) {
  auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };
  // A deletion from here on keeps this screenshot's band texts out of the cache.
  const std::uint64_t begun = band_cache ? band_cache->generation() : 0;
  Expected<DayFile, Failure> file = stat_screenshot(path);
  if (!file) return {"", Unexpected(file.error())};
  ScreenshotReading reading{file->identity, ReadScreenshot{}};
  // The codec and the engine report a screenshot they cannot read by throwing; here that
  // becomes the failure of this one record.
  try {
    Image image = decode_png(path);
    step("decoded");
    Expected<tesseract::TessBaseAPI*, Failure> ocr = engine.get();
    if (!ocr) {
      reading.outcome = Unexpected(ocr.error());
      return reading;
    }
    {
      std::shared_lock<EngineGate> recognising(engine_gate());
      const std::string recognised = recognize_text(**ocr, image, {}, nullptr, band_cache, begun);
      reading.outcome->ocr_text = normalize_text(recognised);
      reading.outcome->ocr_parts = word_parts(recognised);
    }
    // Recognition frees tens of megabytes that the allocator would otherwise keep; giving
    // them back before the WebP encoder allocates keeps the server's peak memory down.
    malloc_trim(0);
    step("recognised");
    if (with_archive) {
      reading.outcome->webp = encode_archive_webp(std::move(image));
      step("encoded");
    }
    image = Image{};
    malloc_trim(0);
  } catch (const std::exception& e) {
    reading.outcome = Unexpected(Failure{FailureKind::RECORD, e.what()});
  }
  return reading;
}

ScreenshotReaders::ScreenshotReaders(std::string tessdata_prefix, int workers, OcrBandCache* band_cache,
                                     ReadingHook hook)
    : tessdata_prefix_(std::move(tessdata_prefix)), band_cache_(band_cache), hook_(std::move(hook)) {
  // Every engine before any reader starts: a creation waits for the recognitions running.
  // One that fails is tried again, and reported, at the worker's first reading.
  std::vector<std::unique_ptr<LazyOcrEngine>> engines;
  for (int i = 0; i < workers; ++i) {
    engines.push_back(std::make_unique<LazyOcrEngine>(tessdata_prefix_));
    (void)engines.back()->get();
  }
  for (auto& engine : engines) threads_.emplace_back([this, engine = std::move(engine)] { work(*engine); });
}

ScreenshotReaders::~ScreenshotReaders() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& t : threads_) t.join();
}

void ScreenshotReaders::add(const fs::path& screenshot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!jobs_.emplace(screenshot, std::nullopt).second) return;
    queue_.push_back(screenshot);
  }
  queued_.notify_one();
}

std::optional<ScreenshotReading> ScreenshotReaders::take(const fs::path& screenshot) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = jobs_.find(screenshot);
  if (it == jobs_.end()) return std::nullopt;
  done_.wait(lock, [&] { return it->second.has_value(); });
  std::optional<ScreenshotReading> reading = std::move(it->second);
  jobs_.erase(it);
  return reading;
}

void ScreenshotReaders::work(LazyOcrEngine& engine) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const fs::path path = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    ScreenshotReading reading = read_screenshot(engine, path, true, band_cache_, hook_);
    lock.lock();
    if (auto it = jobs_.find(path); it != jobs_.end()) it->second = std::move(reading);
    done_.notify_all();
  }
}

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace lumaret::server

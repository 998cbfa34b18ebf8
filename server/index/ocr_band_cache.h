#pragma once
// The text of a page's bands already read by the OCR, kept for its next captures.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace lumaret::server {

// The text of bands already read, keyed by their pixels (and how they were read), the
// least recently used dropped first once keys and texts take more than `max_bytes`. A band's
// text depends on nothing but its pixels and the options, so a text from the cache is the
// text a new reading would give, whichever thread or record stored it. Safe to share between
// threads.
class OcrBandCache {
 public:
  explicit OcrBandCache(std::size_t max_bytes = 8 << 20);
  ~OcrBandCache();
  OcrBandCache(const OcrBandCache&) = delete;
  OcrBandCache& operator=(const OcrBandCache&) = delete;

  std::optional<std::string> find(const std::string& key);
  // Counts the cache's clearings: a reading begun before the latest one stores nothing.
  std::uint64_t generation();
  void store(const std::string& key, std::string text);
  void store(const std::string& key, std::string text, std::uint64_t begun_in);
  void clear();

 private:
  using Entry = std::pair<std::string, std::string>;  // key, text
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::uint64_t generation_ = 0;  // GUARDED_BY(mutex_)
  std::size_t bytes_ = 0;         // GUARDED_BY(mutex_)
  std::list<Entry> order_;        // GUARDED_BY(mutex_): most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // GUARDED_BY(mutex_)
};

// Clears every band cache of the process, readings under way included: after a deletion no
// text of a deleted page stays in the server's memory.
void forget_band_texts();

}  // namespace lumaret::server

#include "index/ocr_band_cache.h"

#include <set>

namespace lumaret::server {

namespace {

// Every band cache alive, for forget_band_texts.
struct BandCaches {
  std::mutex mutex;
  std::set<OcrBandCache*> all;  // GUARDED_BY(mutex)
};

BandCaches& band_caches() {
  static BandCaches caches;
  return caches;
}

}  // namespace

OcrBandCache::OcrBandCache(std::size_t max_bytes) : max_bytes_(max_bytes) {
  std::lock_guard<std::mutex> lock(band_caches().mutex);
  band_caches().all.insert(this);
}

OcrBandCache::~OcrBandCache() {
  std::lock_guard<std::mutex> lock(band_caches().mutex);
  band_caches().all.erase(this);
}

std::optional<std::string> OcrBandCache::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

std::uint64_t OcrBandCache::generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

void OcrBandCache::store(const std::string& key, std::string text) {
  store(key, std::move(text), generation());
}

void OcrBandCache::store(const std::string& key, std::string text, std::uint64_t begun_in) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t size = key.size() + text.size();
  if (begun_in != generation_ || size > max_bytes_ || index_.count(key)) return;
  order_.emplace_front(key, std::move(text));
  index_.emplace(key, order_.begin());
  bytes_ += size;
  while (bytes_ > max_bytes_) {
    bytes_ -= order_.back().first.size() + order_.back().second.size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

void OcrBandCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

void forget_band_texts() {
  std::lock_guard<std::mutex> lock(band_caches().mutex);
  for (OcrBandCache* cache : band_caches().all) cache->clear();
}

}  // namespace lumaret::server

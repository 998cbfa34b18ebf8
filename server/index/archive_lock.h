#pragma once
// One writer at a time over the captures in the AppData folder: the indexer holds it while
// it turns one page record into a row and an archive, a deletion while it removes a batch.
// A deletion therefore never misses a record the indexer has read but not yet stored.
#include <mutex>

namespace lumaret::server {

inline std::mutex& archive_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace lumaret::server

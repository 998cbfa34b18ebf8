#pragma once
// The indexer thread: turns page records and screenshots in the AppData folder into
// snapshots and WebP archives.
#include <atomic>

#include "settings.h"

// The thread body. Runs passes until `stop` (if given) becomes true; the program never stops it.
void indexer(const Settings& settings, const std::atomic<bool>* stop = nullptr);

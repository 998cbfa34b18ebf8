#include "indexer.h"

#include <thread>

void indexer(const Settings& settings, const std::atomic<bool>* stop) {
  while (!(stop && stop->load())) std::this_thread::sleep_for(settings.loop_sleep);
}

#include "indexer.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "database.h"

void indexer(const Settings& settings, const std::atomic<bool>* stop) {
  spdlog::info("indexer thread started");
  DatabaseManager db(settings.database_path);
  while (!(stop && stop->load())) std::this_thread::sleep_for(settings.loop_sleep);
}

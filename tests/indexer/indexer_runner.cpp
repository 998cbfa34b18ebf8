// Runs the indexer thread's loop alone on an AppData folder, with short sleeps, until killed:
//   indexer_runner APPDATA TESSDATA LOGFILE [WORKERS [HOLD_STEP FROM]]
// WORKERS sets the screenshot readers of a backlog. With HOLD_STEP, the FROM-th and every
// later reading that reaches that step ("decoded", "recognised", "encoded") logs
// "[RUNNER] holding at HOLD_STEP" and stops there for good, so that a test can kill the
// process while workers are known to be in the middle of their records.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "db/database.h"
#include "index/indexer.h"

using namespace lumaret::server;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5 && argc != 7) {
    std::cerr << "usage: indexer_runner APPDATA TESSDATA LOGFILE [WORKERS [HOLD_STEP FROM]]\n";
    return 2;
  }
  Settings settings;
  settings.appdata = argv[1];
  settings.database_path = (std::filesystem::path(argv[1]) / "lumaret.sqlite").string();
  settings.tessdata_prefix = argv[2];
  settings.file_sleep = std::chrono::milliseconds(0);
  settings.loop_sleep = std::chrono::milliseconds(20);
  if (argc >= 5) settings.index_workers = std::stoi(argv[4]);
  auto log = spdlog::basic_logger_mt("runner", argv[3]);
  log->flush_on(spdlog::level::info);
  spdlog::set_default_logger(log);
  if (argc != 7) {
    indexer(settings);
    return 0;
  }
  // The thread body's loop, with the hook in place.
  log->info("{}", "indexer thread started");
  DatabaseManager db(settings.database_path, log);
  Indexer indexer(settings, db, log);
  const std::string hold = argv[5];
  const int from = std::stoi(argv[6]);
  auto reached = std::make_shared<std::atomic<int>>(0);
  indexer.set_step_hook([hold, from, reached, log](std::string_view step) {
    if (step != hold || ++*reached < from) return;
    log->info("[RUNNER] holding at {}", hold);
    for (;;) pause();
  });
  for (;;) {
    indexer.run_pass();
    std::this_thread::sleep_for(settings.loop_sleep);
  }
}

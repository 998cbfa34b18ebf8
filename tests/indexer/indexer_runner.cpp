// Runs the indexer thread body alone on an AppData folder, with short sleeps, until killed:
//   indexer_runner APPDATA TESSDATA LOGFILE
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>

#include "indexer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: indexer_runner APPDATA TESSDATA LOGFILE\n";
    return 2;
  }
  Settings settings;
  settings.appdata = argv[1];
  settings.database_path = (std::filesystem::path(argv[1]) / "lumaret.sqlite").string();
  settings.tessdata_prefix = argv[2];
  settings.file_sleep = std::chrono::milliseconds(0);
  settings.loop_sleep = std::chrono::milliseconds(20);
  auto log = spdlog::basic_logger_mt("runner", argv[3]);
  log->flush_on(spdlog::level::info);
  spdlog::set_default_logger(log);
  indexer(settings);
  return 0;
}

#include "base/server_log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace lumaret::server {

std::shared_ptr<spdlog::logger> open_server_log(const std::string& appdata, std::size_t max_bytes,
                                                std::size_t old_files) {
  const std::string path = (std::filesystem::path(appdata) / "server.log").string();
  // The file sink would create a missing AppData folder; a missing folder must stop the start-up
  // instead, so the file is opened once by hand first.
  std::FILE* probe = std::fopen(path.c_str(), "ab");
  if (!probe) throw spdlog::spdlog_ex("Failed opening file " + path + " for writing", errno);
  std::fclose(probe);

  // Each search adds its results line: without rotation the file would grow for good.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, max_bytes, old_files, false);
  auto log = std::make_shared<spdlog::logger>("server", std::move(sink));
  log->set_pattern("%Y-%m-%d %H:%M:%S,%e - %v", spdlog::pattern_time_type::local);
  log->set_level(spdlog::level::info);
  // The process ends by SIGKILL: every record must be on disk as soon as it is written.
  log->flush_on(spdlog::level::info);
  spdlog::set_default_logger(log);
  return log;
}

}  // namespace lumaret::server

#pragma once
// The process log: "server.log" in the AppData folder, records
// "YYYY-MM-DD HH:MM:SS,mmm - message" in local time, info and above, from any thread.
// It is rotated by size: when a record would take server.log past SERVER_LOG_MAX_BYTES, the
// file becomes server.1.log (server.1.log becomes server.2.log) and a new server.log
// begins; SERVER_LOG_OLD_FILES such older files are kept beside it (three files of 10 MB in
// all), the oldest dropped. Records are never split between files.
#include <cstddef>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace lumaret::server {

inline constexpr std::size_t SERVER_LOG_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t SERVER_LOG_OLD_FILES = 2;

// Opens (appends to) <appdata>/server.log and makes it spdlog's default logger.
// Throws spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::logger> open_server_log(const std::string& appdata,
                                                std::size_t max_bytes = SERVER_LOG_MAX_BYTES,
                                                std::size_t old_files = SERVER_LOG_OLD_FILES);

}  // namespace lumaret::server

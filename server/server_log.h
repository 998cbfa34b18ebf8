#pragma once
// The process log: "server.log" in the AppData folder, records
// "YYYY-MM-DD HH:MM:SS,mmm - message" in local time, info and above, from any thread.
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

// Opens (appends to) <appdata>/server.log and makes it spdlog's default logger.
// Throws spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::logger> open_server_log(const std::string& appdata);

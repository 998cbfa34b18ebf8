#pragma once
// Small helpers shared by the server tests: a fixed time zone and a logger whose records the
// test can read (temporary folders come from the shared test support).
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_folder.h"

using lumaret::testing::TempFolder;

// Sets TZ for the scope of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A logger that keeps its records ("level: message" lines) in memory.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  explicit CapturedLog(spdlog::level::level_enum level = spdlog::level::debug) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_pattern("%l: %v");
    logger->set_level(level);
  }
  std::string text() const { return out.str(); }
};

#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace lumaret::platform {

// Keeps every record in memory, both forms, without bound. For tests only; real runs log
// through ApplicationLogSink (posix/log_sinks.h).
class MemoryLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // The clear texts of the records of one category (all categories when empty).
  std::vector<std::string> messages(std::string_view category = {}) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace lumaret::platform

#include "platform/sim/memory_log_sink.h"

namespace lumaret::platform {

void MemoryLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> MemoryLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> MemoryLogSink::messages(std::string_view category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const LogRecord& record : records_)
    if (category.empty() || record.category == category) out.push_back(record.message);
  return out;
}

void MemoryLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace lumaret::platform

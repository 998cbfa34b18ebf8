#pragma once
// Where a real run's log goes: the systemd journal and standard error. Neither keeps a
// record in memory.
#include <cstdint>
#include <string>

#include "platform/log.h"

namespace lumaret::platform {

// Writes one line per record to standard error, redacted, after the local time:
// "YYYY-MM-DD HH:MM:SS.mmm <subsystem> [<category>] <default|error>: <text>".
// Only errors unless `verbose`.
class StandardErrorLogSink final : public LogSink {
 public:
  explicit StandardErrorLogSink(bool verbose = true) : verbose_(verbose) {}
  void write(const LogRecord& record) override;
  // The line written for a record at `time` (seconds and nanoseconds since the epoch).
  static std::string line(const LogRecord& record, std::int64_t seconds, std::int64_t nanoseconds);

 private:
  bool verbose_;
};

// The application's log on a real run; it keeps nothing in memory. Every record goes to the
// systemd journal when one listens (redacted, with its subsystem and category as fields);
// standard error gets the errors, or every record with `verbose` (StandardErrorLogSink).
class ApplicationLogSink final : public LogSink {
 public:
  explicit ApplicationLogSink(bool verbose);
  void write(const LogRecord& record) override;
  // Whether records reach the journal.
  bool journal() const { return journal_; }

 private:
  StandardErrorLogSink standardError_;
  bool journal_ = false;
};

}  // namespace lumaret::platform

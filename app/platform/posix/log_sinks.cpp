#include "platform/posix/log_sinks.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "timestamps.h"

#ifdef LUMARET_HAVE_JOURNAL
#include <systemd/sd-journal.h>
#endif

namespace lumaret::platform {

std::string StandardErrorLogSink::line(const LogRecord& record, std::int64_t seconds,
                                       std::int64_t nanoseconds) {
  char milliseconds[8];
  std::snprintf(milliseconds, sizeof milliseconds, ".%03d", static_cast<int>(nanoseconds / 1'000'000));
  return local_timestamp(static_cast<std::time_t>(seconds)) + milliseconds + " " + record.subsystem + " [" +
         record.category + "] " + (record.level == LogLevel::Error ? "error" : "default") + ": " +
         record.redactedMessage + "\n";
}

void StandardErrorLogSink::write(const LogRecord& record) {
  if (!verbose_ && record.level != LogLevel::Error) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string text = line(record, now.tv_sec, now.tv_nsec);
  // One write per record, so that lines of concurrent threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

ApplicationLogSink::ApplicationLogSink(bool verbose) : standardError_(verbose) {
#ifdef LUMARET_HAVE_JOURNAL
  // journald's socket; without it every send would fail.
  journal_ = ::access("/run/systemd/journal/socket", W_OK) == 0;
#endif
}

void ApplicationLogSink::write(const LogRecord& record) {
#ifdef LUMARET_HAVE_JOURNAL
  if (journal_) {
    sd_journal_send("MESSAGE=%s", record.redactedMessage.c_str(), "PRIORITY=%d",
                    record.level == LogLevel::Error ? LOG_ERR : LOG_NOTICE, "SYSLOG_IDENTIFIER=Lumaret",
                    "LUMARET_SUBSYSTEM=%s", record.subsystem.c_str(), "LUMARET_CATEGORY=%s",
                    record.category.c_str(), nullptr);
  }
#endif
  standardError_.write(record);
}

}  // namespace lumaret::platform

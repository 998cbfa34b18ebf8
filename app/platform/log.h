#pragma once
// The unified logging system: loggers by subsystem and category, levels default and
// error, printf-style formats with os_log's privacy marks.
//
// Privacy: an argument whose conversion is marked "%{public}" is written in the clear;
// "%{private}" is always redacted; unmarked arguments keep the system's default, which
// shows scalars (numbers) and redacts texts and objects ("%s", "%@"). The redacted form,
// with "<private>" in place of each hidden argument, is the only one that may leave the
// process (journal, terminal, files); sinks that stay in the process may keep both.
//
// Conversions understood: %s %@ (texts), %d %i %u %x (with h, hh, l, ll, z, j, t length
// modifiers), %f %g %e, %c and %%. A conversion without an argument prints nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform.h"

namespace lumaret::platform {

enum class LogLevel { Default, Error };

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::Default;
  std::string message;          // every argument in the clear (stays in the process)
  std::string redactedMessage;  // hidden arguments as "<private>" (may leave it)
};

// Where records go. Called from any thread, concurrently: implementations lock.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

inline LogSink& logSink() { return detail::family(&Platform::log, "LogSink"); }

// One formatted argument.
using LogArgument = std::variant<std::int64_t, std::uint64_t, double, std::string>;

struct FormattedMessage {
  std::string message;
  std::string redactedMessage;
};
FormattedMessage formatLogMessage(std::string_view format, const std::vector<LogArgument>& arguments);

// Anything that converts to text is logged as text; objects may offer description().
template <class T>
LogArgument toLogArgument(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::int64_t(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return std::int64_t(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::uint64_t(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return double(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires { value.description(); }) {
    return std::string(value.description());
  } else {
    return std::string(value.string());  // e.g. std::filesystem::path
  }
}

// A logger of one subsystem and category (os.Logger). Cheap to copy; thread-safe.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  template <class... Args>
  void log(std::string_view format, const Args&... args) const {
    write(LogLevel::Default, format, {toLogArgument(args)...});
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const {
    write(LogLevel::Error, format, {toLogArgument(args)...});
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  void write(LogLevel level, std::string_view format, const std::vector<LogArgument>& arguments) const;

  std::string subsystem_;
  std::string category_;
};

// The application's logger of a category: the subsystem is the main bundle's identifier,
// or kFallbackSubsystem for an unbundled build.
inline constexpr std::string_view kFallbackSubsystem = "lumaret";
Logger appLogger(std::string_view category);

}  // namespace lumaret::platform

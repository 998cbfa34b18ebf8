#include "log.h"

#include <cinttypes>
#include <cstdio>

#include "foundation.h"

namespace lumaret::platform {

namespace {

enum class Privacy { Unmarked, Public, Private };

std::string integerText(const LogArgument& argument, char conversion, bool unsignedWidth32) {
  char buffer[32];
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  if (auto* s = std::get_if<std::int64_t>(&argument)) {
    signedValue = *s;
    unsignedValue = static_cast<std::uint64_t>(*s);
  } else if (auto* u = std::get_if<std::uint64_t>(&argument)) {
    signedValue = static_cast<std::int64_t>(*u);
    unsignedValue = *u;
  } else if (auto* d = std::get_if<double>(&argument)) {
    signedValue = static_cast<std::int64_t>(*d);
    unsignedValue = static_cast<std::uint64_t>(signedValue);
  } else {
    return std::get<std::string>(argument);
  }
  if (unsignedWidth32) unsignedValue &= 0xffffffffu;
  switch (conversion) {
    case 'u':
      std::snprintf(buffer, sizeof buffer, "%" PRIu64, unsignedValue);
      break;
    case 'x':
      std::snprintf(buffer, sizeof buffer, "%" PRIx64, unsignedValue);
      break;
    case 'X':
      std::snprintf(buffer, sizeof buffer, "%" PRIX64, unsignedValue);
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "%" PRId64, signedValue);
  }
  return buffer;
}

std::string floatText(const LogArgument& argument, char conversion) {
  double value = 0;
  if (auto* d = std::get_if<double>(&argument))
    value = *d;
  else if (auto* s = std::get_if<std::int64_t>(&argument))
    value = double(*s);
  else if (auto* u = std::get_if<std::uint64_t>(&argument))
    value = double(*u);
  else
    return std::get<std::string>(argument);
  char format[] = {'%', conversion, 0};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string anyText(const LogArgument& argument) {
  if (auto* text = std::get_if<std::string>(&argument)) return *text;
  if (std::holds_alternative<double>(argument)) return floatText(argument, 'g');
  return integerText(argument, 'd', false);
}

}  // namespace

FormattedMessage formatLogMessage(std::string_view format, const std::vector<LogArgument>& arguments) {
  FormattedMessage out;
  std::size_t next = 0;
  std::size_t i = 0;
  auto append = [&](std::string_view text) {
    out.message += text;
    out.redactedMessage += text;
  };
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      std::size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = format.size();
      append(format.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      append("%");
      ++i;
      continue;
    }
    Privacy privacy = Privacy::Unmarked;
    if (i < format.size() && format[i] == '{') {
      std::size_t close = format.find('}', i);
      if (close == std::string_view::npos) {
        append(format.substr(start));
        break;
      }
      std::string_view mark = format.substr(i + 1, close - i - 1);
      // Marks may list several words ("public, name=..."); only privacy matters here.
      if (mark.find("public") != std::string_view::npos) privacy = Privacy::Public;
      if (mark.find("private") != std::string_view::npos) privacy = Privacy::Private;
      i = close + 1;
    }
    while (i < format.size() &&
           std::string_view("-+ #0123456789.*").find(format[i]) != std::string_view::npos)
      ++i;
    int longs = 0;
    while (i < format.size() && std::string_view("hlqLzjt").find(format[i]) != std::string_view::npos) {
      if (format[i] == 'l') ++longs;
      ++i;
    }
    if (i >= format.size()) {
      append(format.substr(start));
      break;
    }
    char conversion = format[i++];
    bool scalar = true;
    std::string text;
    const LogArgument* argument = next < arguments.size() ? &arguments[next] : nullptr;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (argument)
          text = integerText(*argument, conversion, conversion != 'd' && conversion != 'i' && longs == 0);
        break;
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'e':
      case 'E':
        if (argument) text = floatText(*argument, conversion);
        break;
      case 'c':
        if (argument)
          text = std::string(
              1, static_cast<char>(std::get_if<std::int64_t>(argument) ? *std::get_if<std::int64_t>(argument)
                                                                       : '?'));
        break;
      case 's':
      case '@':
        scalar = false;
        if (argument) text = anyText(*argument);
        break;
      default:
        // Not a conversion we know: keep it as written and consume nothing.
        append(format.substr(start, i - start));
        continue;
    }
    if (argument) ++next;
    bool hidden = privacy == Privacy::Private || (privacy == Privacy::Unmarked && !scalar);
    out.message += text;
    out.redactedMessage += hidden ? "<private>" : text;
  }
  return out;
}

void Logger::write(LogLevel level, std::string_view format, const std::vector<LogArgument>& arguments) const {
  FormattedMessage formatted = formatLogMessage(format, arguments);
  logSink().write(LogRecord{subsystem_, category_, level, std::move(formatted.message),
                            std::move(formatted.redactedMessage)});
}

Logger appLogger(std::string_view category) {
  std::optional<std::string> identifier = mainBundle().bundleIdentifier();
  return Logger(identifier ? *identifier : std::string(kFallbackSubsystem), std::string(category));
}

}  // namespace lumaret::platform

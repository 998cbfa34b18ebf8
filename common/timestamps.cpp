#include "timestamps.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace lumaret {

namespace {

bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string local_timestamp(std::time_t when) {
  // localtime_r rather than fmt::localtime, which throws: a log line must never fail.
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  return local_timestamp(std::chrono::system_clock::to_time_t(when));
}

std::optional<std::chrono::sys_seconds> parse_iso_timestamp(std::string_view iso) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(iso, pos, 4, year) || !expect(iso, pos, '-') || !read_digits(iso, pos, 2, month) ||
      !expect(iso, pos, '-') || !read_digits(iso, pos, 2, day) || !expect(iso, pos, 'T') ||
      !read_digits(iso, pos, 2, hour) || !expect(iso, pos, ':') || !read_digits(iso, pos, 2, minute) ||
      !expect(iso, pos, ':') || !read_digits(iso, pos, 2, second))
    return std::nullopt;
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year{year}, chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day))};
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  long offset_seconds = 0;
  if (pos < iso.size() && iso[pos] == 'Z') {
    ++pos;
  } else if (pos < iso.size() && (iso[pos] == '+' || iso[pos] == '-')) {
    const int sign = iso[pos++] == '-' ? -1 : 1;
    int off_h = 0, off_m = 0;
    if (!read_digits(iso, pos, 2, off_h)) return std::nullopt;
    if (pos < iso.size()) {
      expect(iso, pos, ':');
      if (!read_digits(iso, pos, 2, off_m)) return std::nullopt;
    }
    if (off_h > 23 || off_m > 59) return std::nullopt;
    offset_seconds = sign * (off_h * 3600L + off_m * 60L);
  } else {
    return std::nullopt;
  }
  if (pos != iso.size()) return std::nullopt;
  return chr::sys_days(date) + chr::hours(hour) + chr::minutes(minute) +
         chr::seconds(second - offset_seconds);
}

}  // namespace lumaret

#include "search/typed_dates.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

namespace lumaret::server {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<int> number(std::string_view digits, std::size_t min_size, std::size_t max_size) {
  if (digits.size() < min_size || digits.size() > max_size) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::string> iso_day(int year, int month, int day) {
  namespace chr = std::chrono;
  const chr::year_month_day ymd{chr::year{year}, chr::month(static_cast<unsigned>(month)),
                                chr::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace

std::string DateFormat::pattern() const {
  const char s = separator;
  switch (order) {
    case Order::MONTH_DAY_YEAR:
      return fmt::format("mm{}dd{}yyyy", s, s);
    case Order::DAY_MONTH_YEAR:
      return fmt::format("dd{}mm{}yyyy", s, s);
    case Order::YEAR_MONTH_DAY:
      break;
  }
  return fmt::format("yyyy{}mm{}dd", s, s);
}

std::string DateFormat::write(std::string_view day) const {
  if (day.size() != 10) return std::string(day);
  const std::string_view y = day.substr(0, 4), m = day.substr(5, 2), d = day.substr(8, 2);
  const char s = separator;
  switch (order) {
    case Order::MONTH_DAY_YEAR:
      return fmt::format("{}{}{}{}{}", m, s, d, s, y);
    case Order::DAY_MONTH_YEAR:
      return fmt::format("{}{}{}{}{}", d, s, m, s, y);
    case Order::YEAR_MONTH_DAY:
      break;
  }
  return fmt::format("{}{}{}{}{}", y, s, m, s, d);
}

DateFormat browser_date_format(std::string_view accept_language) {
  // The first language named, without its weight: "en-GB,en;q=0.9" is "en-gb".
  const std::string first =
      lower(accept_language.substr(0, std::min(accept_language.find(','), accept_language.find(';'))));
  std::string_view tag = first;
  while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
  const std::string_view language = tag.substr(0, tag.find_first_of("-_"));
  using Order = DateFormat::Order;
  struct Written {
    std::string_view language;
    DateFormat format;
  };
  // How each language writes a day in its date fields; languages not listed, and English as
  // spoken in Canada, write year, month and day.
  static constexpr std::array<Written, 29> written = {{
      {"ja", {Order::YEAR_MONTH_DAY, '/'}}, {"zh", {Order::YEAR_MONTH_DAY, '/'}},
      {"en", {Order::DAY_MONTH_YEAR, '/'}}, {"fr", {Order::DAY_MONTH_YEAR, '/'}},
      {"es", {Order::DAY_MONTH_YEAR, '/'}}, {"it", {Order::DAY_MONTH_YEAR, '/'}},
      {"pt", {Order::DAY_MONTH_YEAR, '/'}}, {"el", {Order::DAY_MONTH_YEAR, '/'}},
      {"ca", {Order::DAY_MONTH_YEAR, '/'}}, {"id", {Order::DAY_MONTH_YEAR, '/'}},
      {"vi", {Order::DAY_MONTH_YEAR, '/'}}, {"he", {Order::DAY_MONTH_YEAR, '.'}},
      {"nl", {Order::DAY_MONTH_YEAR, '-'}}, {"de", {Order::DAY_MONTH_YEAR, '.'}},
      {"ru", {Order::DAY_MONTH_YEAR, '.'}}, {"uk", {Order::DAY_MONTH_YEAR, '.'}},
      {"pl", {Order::DAY_MONTH_YEAR, '.'}}, {"cs", {Order::DAY_MONTH_YEAR, '.'}},
      {"sk", {Order::DAY_MONTH_YEAR, '.'}}, {"fi", {Order::DAY_MONTH_YEAR, '.'}},
      {"nb", {Order::DAY_MONTH_YEAR, '.'}}, {"no", {Order::DAY_MONTH_YEAR, '.'}},
      {"da", {Order::DAY_MONTH_YEAR, '.'}}, {"tr", {Order::DAY_MONTH_YEAR, '.'}},
      {"ro", {Order::DAY_MONTH_YEAR, '.'}}, {"bg", {Order::DAY_MONTH_YEAR, '.'}},
      {"hr", {Order::DAY_MONTH_YEAR, '.'}}, {"sl", {Order::DAY_MONTH_YEAR, '.'}},
      {"sr", {Order::DAY_MONTH_YEAR, '.'}},
  }};
  if (tag == "en" || tag == "en-us" || tag == "en-ph" || tag == "es-us") return {Order::MONTH_DAY_YEAR, '/'};
  if (tag == "en-ca" || tag == "fr-ca") return {};
  for (const Written& w : written)
    if (w.language == language) return w.format;
  return {};
}

std::optional<std::string> read_typed_day(std::string_view text, const DateFormat& format) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // What the date field sends, in any language.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    auto y = number(text.substr(0, 4), 4, 4), m = number(text.substr(5, 2), 2, 2),
         d = number(text.substr(8, 2), 2, 2);
    if (!y || !m || !d) return std::nullopt;
    return iso_day(*y, *m, *d);
  }
  // "31.05.2024." as some languages end a date.
  if (format.separator == '.' && !text.empty() && text.back() == '.') text.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == format.separator) {
      parts.push_back(text.substr(at, i - at));
      at = i + 1;
    }
  }
  if (parts.size() != 3) return std::nullopt;
  using Order = DateFormat::Order;
  const std::size_t y_at = format.order == Order::YEAR_MONTH_DAY ? 0 : 2;
  const std::size_t m_at = format.order == Order::DAY_MONTH_YEAR   ? 1
                           : format.order == Order::MONTH_DAY_YEAR ? 0
                                                                   : 1;
  const std::size_t d_at = format.order == Order::DAY_MONTH_YEAR   ? 0
                           : format.order == Order::MONTH_DAY_YEAR ? 1
                                                                   : 2;
  auto y = number(parts[y_at], 4, 4), m = number(parts[m_at], 1, 2), d = number(parts[d_at], 1, 2);
  if (!y || !m || !d) return std::nullopt;
  return iso_day(*y, *m, *d);
}

}  // namespace lumaret::server

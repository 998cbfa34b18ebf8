#include "search/search_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <ctime>

#include "base/settings.h"
#include "base/text.h"

namespace lumaret::server {

namespace {

// application/x-www-form-urlencoded text, as browsers send forms and query strings.
Fields parse_urlencoded(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    fields.emplace(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
  }
  return fields;
}

// A whole number as Python's int() reads one: optional white space and sign, then digits.
std::optional<long long> parse_whole_number(std::string text) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Beyond the range every page is empty anyway.
  if (ec == std::errc::result_out_of_range) value = LLONG_MAX;
  (void)end;
  return negative ? -value : value;
}

// The quick date ranges: worked out when the search runs, so a bookmarked "last 7 days"
// always means the last 7 days. "custom" takes the submitted dates.
constexpr std::string_view RANGES[] = {"any", "today", "yesterday", "7d", "30d", "custom"};

std::string range_of(const Fields& fields) {
  const std::string range = field(fields, "range").value_or("custom");
  return std::find(std::begin(RANGES), std::end(RANGES), range) != std::end(RANGES) ? range : "custom";
}

}  // namespace

const TimeOfDay* time_of_day(std::string_view value) {
  for (const TimeOfDay& t : TIMES_OF_DAY)
    if (t.value == value) return &t;
  return nullptr;
}

std::string SearchRequest::start_time() const {
  const TimeOfDay* t = form.time_of_day;
  return start_day + " " + std::string(t && t->from <= t->to ? t->from : "00:00:00");
}

std::string SearchRequest::end_time() const {
  const TimeOfDay* t = form.time_of_day;
  return end_day + " " + std::string(t && t->from <= t->to ? t->to : "23:59:59");
}

std::optional<ClockSpan> SearchRequest::clock() const {
  if (!form.time_of_day) return std::nullopt;
  return ClockSpan{std::string(form.time_of_day->from), std::string(form.time_of_day->to)};
}

Fields form_fields(const httplib::Request& req) {
  if (req.is_multipart_form_data()) {
    Fields fields;
    for (const auto& [name, part] : req.files) fields.emplace(name, part.content);
    return fields;
  }
  return parse_urlencoded(req.body);
}

Fields url_arguments(const httplib::Request& req) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  return parse_urlencoded(std::string_view(req.target).substr(q + 1));
}

std::optional<std::string> field(const Fields& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// "YYYY-MM-DD" naming a real calendar day, else nullopt.
std::optional<std::string> parse_day(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
  std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month(m), std::chrono::day(d)};
  if (!day.ok()) return std::nullopt;
  return text;
}

// Today and the day `days_back` days before it, in local time, as YYYY-MM-DD.
std::string local_day(int days_back) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  namespace chr = std::chrono;
  const chr::sys_days today =
      chr::year_month_day{chr::year{tm.tm_year + 1900}, chr::month(tm.tm_mon + 1), chr::day(tm.tm_mday)};
  const chr::year_month_day day{today - chr::days{days_back}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// The later of two days; a text that is no day loses.
std::string later_day(const std::string& a, const std::string& b) {
  if (!parse_day(a)) return b;
  return a < b ? b : a;
}

SearchForm read_form(const Fields& fields, std::string query, bool from_address, const ArchiveState& archive,
                     const DateFormat& date_format) {
  SearchForm form;
  form.date_format = date_format;
  form.query = std::move(query);
  form.sort = get_sort_option(field(fields, "sort").value_or("relevance"));
  form.page_source = fields.count("page-source") > 0;
  form.screenshot_ocr = fields.count("screenshot-ocr") > 0;
  form.exact = fields.count("exact") > 0;
  if (from_address && !form.page_source && !form.screenshot_ocr)
    form.page_source = form.screenshot_ocr = true;

  form.parsed = parse_query(form.query);
  form.browse = form.parsed.error.empty() && form.parsed.expression.empty() &&
                (form.query.empty() ? from_address : form.parsed.site.has_value());

  form.range = range_of(fields);
  form.time_of_day = time_of_day(field(fields, "time-of-day").value_or("any"));
  // Browsing, or an address, with no dates at all covers the whole archive.
  if ((form.browse || from_address) && !field(fields, "range") && !field(fields, "start-date") &&
      !field(fields, "end-date"))
    form.range = "any";
  const std::optional<std::string> day_field = field(fields, "day");
  form.by_day = day_field.has_value();
  if (form.by_day) form.range = "custom";
  if (form.by_day) {
    form.start_field = form.end_field = *day_field;
  } else if (form.range == "custom") {
    form.start_field = field(fields, "start-date");
    form.end_field = field(fields, "end-date");
    for (std::optional<std::string>* typed : {&form.start_field, &form.end_field})
      if (*typed)
        if (auto day = read_typed_day(**typed, date_format)) **typed = *day;
  } else {
    const std::string today = local_day();
    form.end_field = today;
    if (form.range == "today") form.start_field = today;
    if (form.range == "yesterday") form.start_field = form.end_field = local_day(1);
    if (form.range == "7d") form.start_field = local_day(6);
    if (form.range == "30d") form.start_field = local_day(29);
    if (form.range == "any") {
      std::string oldest = format_date(archive.oldest);
      form.start_field = parse_day(oldest) && oldest < today ? oldest : today;
      form.end_field = later_day(format_date(archive.most_recent), today);
    }
  }
  return form;
}

// The form's dates and texts checked; every mistake found, the first the one that sets the
// page's status.
Expected<SearchRequest, Problems> check_form(SearchForm form) {
  Problems problems;
  const DateFormat& format = form.date_format;
  auto check_day = [&](const std::optional<std::string>& text, const std::string& name, const char* which) {
    if (!text) {
      problems.push_back({400, name, fmt::format("Choose the {} date.", which)});
      return std::optional<std::string>{};
    }
    auto day = read_typed_day(*text, format);
    // The field cannot show what it holds when that is no date: the message says it.
    if (!day)
      problems.push_back(
          {500, name,
           text->empty()
               ? fmt::format("Choose the {} date.", which)
               : fmt::format("“{}” is not a day: give the {} date as {}, for example {}.",
                             log_excerpt(*text, 40), which, format.pattern(), format.write("2024-05-31"))});
    return day;
  };
  auto start_day = check_day(form.start_field, "start_date", "start");
  auto end_day = check_day(form.end_field, "end_date", "end");
  // A missing date outranks a malformed one, as the form's statuses go.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.status < b.status; });
  if (!form.page_source && !form.screenshot_ocr && !form.browse)
    problems.push_back({500, "scope", "Tick at least one of the texts to search in."});
  if (start_day && end_day && *start_day > *end_day)
    problems.push_back({200, "end_date", "The dates are reversed: the start date is after the end date."});
  if (!problems.empty()) return Unexpected(std::move(problems));

  SearchRequest request;
  request.scope = form.page_source && form.screenshot_ocr ? ResultType::BOTH
                  : form.screenshot_ocr                   ? ResultType::OCR
                                                          : ResultType::AX;
  request.form = std::move(form);
  request.start_day = std::move(*start_day);
  request.end_day = std::move(*end_day);
  return request;
}

// The result page that the address asks for (1 without one), kept where (page - 1) *
// ITEMS_PER_PAGE fits an int: such pages are empty or the first anyway.
Expected<long long, Problem> result_page(const httplib::Request& req) {
  long long page_number = 1;
  if (auto text = field(url_arguments(req), "page")) {
    auto number = parse_whole_number(*text);
    if (!number)
      return Unexpected(Problem{400, "page", "The result page in the address is not a whole number."});
    page_number = *number;
  }
  return std::clamp<long long>(page_number, INT_MIN / ITEMS_PER_PAGE + 1, INT_MAX / ITEMS_PER_PAGE);
}

}  // namespace lumaret::server

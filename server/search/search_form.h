#pragma once
// The search form: its fields read from a posted body or an address, the dates and texts
// checked, and what the page shows in the fields whether or not they are right.
#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/enums.h"
#include "expected.h"
#include "search/query_syntax.h"
#include "search/typed_dates.h"

namespace lumaret::server {

using Fields = std::multimap<std::string, std::string>;

// The fields of a posted form. The URL's query string is kept apart: httplib mixes both
// into `params`, but only "page" may come from the URL and the fields only from the body.
Fields form_fields(const httplib::Request& req);
// The arguments of the request's address.
Fields url_arguments(const httplib::Request& req);
std::optional<std::string> field(const Fields& fields, const std::string& name);

// "YYYY-MM-DD" naming a real calendar day, else nullopt.
std::optional<std::string> parse_day(const std::string& text);
// Today and the day `days_back` days before it, in local time, as YYYY-MM-DD.
std::string local_day(int days_back = 0);
// The later of two days; a text that is no day loses.
std::string later_day(const std::string& a, const std::string& b);

// The times of day a search can keep to, on the clock of the capture's local time, for
// every day of its range.
struct TimeOfDay {
  std::string_view value;     // the form's value
  std::string_view from, to;  // HH:MM:SS, both included; `from` after `to` runs past midnight
  std::string_view words;     // "captures made ..." on the results page
};
inline constexpr TimeOfDay TIMES_OF_DAY[] = {
    {"morning", "06:00:00", "11:59:59", "in the morning, 6:00–12:00"},
    {"afternoon", "12:00:00", "17:59:59", "in the afternoon, 12:00–18:00"},
    {"evening", "18:00:00", "21:59:59", "in the evening, 18:00–22:00"},
    {"night", "22:00:00", "05:59:59", "at night, 22:00–6:00"},
};
// The time of day of that value; none for "any" or a value that is not one.
const TimeOfDay* time_of_day(std::string_view value);

// What every page tells about the archive.
struct ArchiveState {
  std::int64_t n_indexed = 0;
  std::optional<std::string> most_recent, oldest;
  std::int64_t recent = 0;
};

// A mistake in a search's fields: the status the page answers with, the field it is shown
// beside and what it says.
struct Problem {
  int status;
  std::string field;
  std::string message;
};
using Problems = std::vector<Problem>;

// A search form as submitted, with what the page shows in its fields whether or not they
// are right, so that a mistake comes back with the form as it was. A query without words
// (empty from an address, or only "site:") browses the captures newest first. An address
// that gives no dates and no texts to search (typed, shared, or from another program) means
// Any time in both texts; the posted form always carries its fields.
struct SearchForm {
  std::string query;
  ParsedQuery parsed;
  bool browse = false;
  SortOption sort = SortOption::RELEVANCE;
  bool page_source = false, screenshot_ocr = false;
  std::string range;                       // "any", "today", "yesterday", "7d", "30d" or "custom"
  const TimeOfDay* time_of_day = nullptr;  // any time of day without one
  bool by_day = false;
  std::optional<std::string> start_field, end_field;
  // The words exactly as typed: no correction of words the archive does not hold.
  bool exact = false;
  // How the browser shows dates: typed dates are read, and mistakes told, in this format.
  DateFormat date_format;
};

// Dates typed in `date_format` come back in the fields as YYYY-MM-DD, as date fields take them.
SearchForm read_form(const Fields& fields, std::string query, bool from_address, const ArchiveState& archive,
                     const DateFormat& date_format = {});

// A search ready to run: its form, the checked days and the texts it searches.
struct SearchRequest {
  SearchForm form;
  std::string start_day, end_day;  // YYYY-MM-DD
  ResultType scope = ResultType::BOTH;
  long long page_number = 1;

  // The range's first and last second; a time of day that stays within a day narrows them.
  std::string start_time() const;
  std::string end_time() const;
  // The times of day each day of the range keeps to.
  std::optional<ClockSpan> clock() const;
};

// The form's dates and texts checked; every mistake found, the first the one that sets the
// page's status. A date typed in the form's date format is read as the day it names.
Expected<SearchRequest, Problems> check_form(SearchForm form);

// The result page that the address asks for (1 without one), kept where (page - 1) *
// ITEMS_PER_PAGE fits an int: such pages are empty or the first anyway.
Expected<long long, Problem> result_page(const httplib::Request& req);

}  // namespace lumaret::server

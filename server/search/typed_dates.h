#pragma once
// Dates as a person types them: the browser's date field sends YYYY-MM-DD, but a browser that
// shows a plain text box (or an address typed by hand) sends the day as its reader writes it,
// "04/01/2027" or "04.01.2027". The order of day, month and year is the one of the browser's
// language, so that the page's messages name the format the person sees.
#include <optional>
#include <string>
#include <string_view>

namespace lumaret::server {

struct DateFormat {
  enum class Order { YEAR_MONTH_DAY, MONTH_DAY_YEAR, DAY_MONTH_YEAR } order = Order::YEAR_MONTH_DAY;
  char separator = '-';

  // "mm/dd/yyyy", "dd.mm.yyyy", "yyyy-mm-dd".
  std::string pattern() const;
  // A YYYY-MM-DD day written in this format.
  std::string write(std::string_view iso_day) const;
};

// The format of the language the browser asks for first (its Accept-Language header): the
// date field of a browser shows dates in the order of its own language.
DateFormat browser_date_format(std::string_view accept_language);

// The day a person typed, as YYYY-MM-DD: YYYY-MM-DD itself, or the day written in the format
// (its order and separator; one or two digits for the day and the month, four for the year).
// Nullopt for anything else or a day no calendar has.
std::optional<std::string> read_typed_day(std::string_view text, const DateFormat& format);

}  // namespace lumaret::server

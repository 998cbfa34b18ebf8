#include "foundation.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstring>

namespace lumaret::platform {

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

Error posixError(int code) { return Error{"NSPOSIXErrorDomain", code, std::strerror(code)}; }

std::optional<TimeZone> TimeZone::withIdentifier(std::string_view identifier) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), identifier.size()))));
  if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
  return TimeZone{std::string(identifier)};
}

DateFormatter::DateFormatter()
    : zone_(userLocale().timeZoneIdentifier()), locale_(userLocale().localeIdentifier()) {}

DateFormatter::~DateFormatter() = default;

void DateFormatter::setDateFormat(std::string_view pattern) { pattern_ = pattern; }
void DateFormatter::setTimeZone(const TimeZone& zone) { zone_ = zone.identifier; }
void DateFormatter::setLocale(const Locale& locale) { locale_ = locale.identifier; }

std::string DateFormatter::stringFromDate(Date date) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::createFromName(locale_.c_str());
  icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern_), locale, status);
  if (U_FAILURE(status)) return {};
  format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_)));
  auto millis = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  format.format(static_cast<UDate>(millis), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace lumaret::platform

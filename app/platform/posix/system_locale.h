#pragma once
// The user's time zone and locale as the machine's environment gives them.
#include <string>

#include "platform/foundation.h"

namespace lumaret::platform::posix {

// $TZ, /etc/timezone or the /etc/localtime link ("UTC" when none names a zone); the locale of
// $LC_ALL, $LC_TIME or $LANG without its encoding ("de_CH.UTF-8" -> "de_CH"), "en_US" for
// C/POSIX or none. Read once, when the run starts.
class SystemLocale final : public UserLocale {
 public:
  SystemLocale();
  std::string timeZoneIdentifier() override { return timeZone_; }
  std::string localeIdentifier() override { return locale_; }

 private:
  std::string timeZone_;
  std::string locale_;
};

}  // namespace lumaret::platform::posix

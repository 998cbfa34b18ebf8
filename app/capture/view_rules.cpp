#include "capture/view_rules.h"

#include "capture/text_extraction.h"
#include "utf8.h"

namespace lumaret {

bool isNewView(ViewChange change) {
  return change == ViewChange::picture || change == ViewChange::address || change == ViewChange::title;
}

namespace {

// A clock, a countdown or an unread counter changes only the digits of a title.
bool differsOnlyInDigits(std::string_view a, std::string_view b) {
  auto withoutDigits = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c < '0' || c > '9') out += c;
    return out;
  };
  return withoutDigits(canonical_text(a)) == withoutDigits(canonical_text(b));
}

}  // namespace

bool sameAddress(std::string_view a, std::string_view b) { return canonical_text(a) == canonical_text(b); }

ViewChange classifyView(const KeptView& last, bool nearDuplicate, std::string_view title,
                        std::string_view address, platform::Date now) {
  if (!nearDuplicate) return ViewChange::picture;
  if (!sameAddress(last.address, address)) return ViewChange::address;
  if (sameTitle(last.title, title)) return ViewChange::nearDuplicate;
  // A clock set back must not hold a view back for long.
  const auto since = now - last.keptAt;
  if (since >= kTitleOnlyChangeInterval || since < std::chrono::seconds(0)) return ViewChange::title;
  // The screenshot taken as the page arrived may bear a loading title; the page's own title
  // follows soon, and more than digits change.
  if (last.firstAtAddress && since < kLoadedTitleWindow && !differsOnlyInDigits(last.title, title))
    return ViewChange::title;
  return ViewChange::tickingTitle;
}

}  // namespace lumaret

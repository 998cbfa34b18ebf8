#include "capture/view_rules.h"

#include "capture/text_extraction.h"
#include "utf8.h"

namespace lumaret {

bool isNewView(ViewChange change) {
  return change == ViewChange::picture || change == ViewChange::address || change == ViewChange::title;
}

ViewChange classifyView(const KeptView& last, bool nearDuplicate, std::string_view title,
                        std::string_view address, platform::Date now) {
  if (!nearDuplicate) return ViewChange::picture;
  // Exact, fragment included: a one-page app's views differ only there.
  if (canonical_text(last.address) != canonical_text(address)) return ViewChange::address;
  if (sameTitle(last.title, title)) return ViewChange::nearDuplicate;
  // A clock set back must not hold a view back for long.
  const auto since = now - last.keptAt;
  if (since >= kTitleOnlyChangeInterval || since < std::chrono::seconds(0)) return ViewChange::title;
  return ViewChange::tickingTitle;
}

}  // namespace lumaret

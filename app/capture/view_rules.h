#pragma once
// Whether a window's new screenshot is a new view or a near duplicate of the window's last kept
// one. Pixels alone cannot tell pages of one layout apart, nor the views of a one-page app, so
// the page's address and title take part; a title that ticks (a clock, a countdown, an unread
// counter) over an unchanged picture must not make every pass a new view.
#include <chrono>
#include <string_view>

#include "platform/clock.h"

namespace lumaret {

// A title change over a near-duplicate picture at the same address is kept at most this often.
inline constexpr std::chrono::seconds kTitleOnlyChangeInterval{60};

// A page that names itself once its data came ("Loading…", then "Inbox - Mail") does so within
// this long of the window's first screenshot at its address.
inline constexpr std::chrono::seconds kLoadedTitleWindow{20};

// What the window's last kept screenshot showed.
struct KeptView {
  std::string_view title;    // the window-list title
  std::string_view address;  // the page's address, fragment included
  platform::Date keptAt;
  bool firstAtAddress = false;  // the window's first kept screenshot at that address
};

// Whether two addresses are one: exact, fragment included (a one-page app's views differ only
// there), compared in NFC.
bool sameAddress(std::string_view a, std::string_view b);

enum class ViewChange {
  picture,        // the hash moved by the threshold or more
  address,        // a near duplicate, at another address
  title,          // a near duplicate under another title, a minute or more after the last kept,
                  // or the page's own title soon after it arrived under a loading one
  nearDuplicate,  // the same view
  tickingTitle,   // only the title changed, within a minute of the last kept: wait
};

// True for the changes that are kept.
bool isNewView(ViewChange change);

// `nearDuplicate` is the hash comparison's verdict (isSimilarImage).
ViewChange classifyView(const KeptView& last, bool nearDuplicate, std::string_view title,
                        std::string_view address, platform::Date now);

}  // namespace lumaret

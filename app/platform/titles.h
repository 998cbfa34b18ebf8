#pragma once
// How window titles, page titles and application names compare: rules that the capture above
// the desktop seam and the backends below it (matching a window to its accessible frame) must
// apply alike.
#include <string>
#include <string_view>

namespace lumaret::platform {

// Drops every extended grapheme cluster that holds a scalar with both Emoji and
// Emoji_Presentation, then trims white space and line breaks at both ends.
std::string normalizeTitle(std::string_view title);

// Texts compare equal when they are canonically equivalent.
bool textEquals(std::string_view a, std::string_view b);
// Titles compare equal when they are canonically equivalent once the Unicode direction and
// isolate marks are left out: browsers add such marks around right-to-left titles in one
// place (the window's name) and not in another (the page's accessible name).
bool sameTitle(std::string_view a, std::string_view b);

// An application name after full Unicode lower-casing (root locale), in canonical form.
std::string lowercasedApplicationName(std::string_view name);

}  // namespace lumaret::platform

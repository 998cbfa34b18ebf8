#pragma once
// Text checks on what the system's tools print.
#include <string_view>

namespace lumaret {

// `text` without the white space and line breaks at both ends (ASCII ones: the tools print no
// others around their output).
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace lumaret

#pragma once
// What the archivers make of a page as the desktop reads it (platform/pages.h): the two archiver
// flavours, their log categories, titles without emoji, and the page record's text.
#include <string>
#include <string_view>
#include <vector>

#include "platform/titles.h"

namespace lumaret {

// The two archiver flavours: Chrome, and Safari (which also serves Firefox). They differ in
// their log category and in the lines they log.
enum class ArchiverVariant { chrome, safari };

std::string_view archiverLogCategory(ArchiverVariant variant);

// The title rules shared with the backends (platform/titles.h).
using platform::normalizeTitle;
using platform::sameTitle;
using platform::textEquals;

// The page's text for its record: its text runs in document order, each preceded by a space.
// The record keeps its words (limit_words splits at spaces), so a run's words never run into the
// next run's.
std::string pageText(const std::vector<std::string>& textRuns);

}  // namespace lumaret

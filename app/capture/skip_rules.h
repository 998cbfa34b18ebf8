#pragma once
// Pages that the archiver passes over whatever they show, decided before any screenshot.
// Each rule is one function here; the archiver asks them in turn once it knows the page's
// address, and a page that any rule claims leaves no files and changes no window record.
#include <string_view>

#include "platform/foundation.h"

namespace lumaret {

// The browser's own pages: its internal schemes (new tab, settings, private-browsing start,
// error and extension pages: "about:", "chrome:", "moz-extension:"...) and any "file:"
// address of the AppData folder or below it (its listing, as Inspect Data opens it). A page
// opened from disk elsewhere is not one of them. Schemes compare without case.
bool isBrowserOwnPage(std::string_view address, const platform::Path& appDataFolder);

// Pages served by the archive server (search, Privacy, screenshots), whatever their title: any
// http(s) address on port 5000 of 127.0.0.1 or localhost. Host and scheme compare without case.
bool isArchiveServerPage(std::string_view address);

}  // namespace lumaret

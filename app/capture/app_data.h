#pragma once
// The AppData folder's names: day folders, archive timestamps, page stems and the paths
// of a page's two files. The server polls the folder and relies on them:
//   <AppData>/<date text>/<stem>.png   the screenshot, complete before the record exists
//   <AppData>/<date text>/<stem>.txt   the page record, UTF-8, LF line breaks:
//       address LF, screenshot id LF, archive timestamp LF, title LF, page text (no LF)
// The reader takes the stem from line 2 (after its last "/") and the time from line 3.
//
// Date texts are pinned to the Gregorian calendar and ASCII digits (locale en_US_POSIX)
// whatever the user's locale, because the reader parses them as such; the day folder
// still follows the user's time zone.
#include <optional>
#include <string>

#include "platform/foundation.h"

namespace lumaret {

// The AppData folder below the user's application-support folder.
inline constexpr const char* kAppDataRelativePath = "lumaret/AppData";

// <application support>/lumaret/AppData, created when missing; nothing (and an error
// line) when it cannot be had. Any thread.
std::optional<platform::Path> getAppDataFolder();

// The local date of `date` as "yyyyMMdd", e.g. "20240501": the day folder's name.
std::string makeDateText(platform::Date date);

// The day folder <appDataPath>/<dateText>, created when nothing exists at that path.
// Nothing, with the error logged, when it cannot be created: the pass is then skipped.
// (Handing out another folder instead, such as "/", would put pages where the server never
// looks whenever that folder happens to be writable.)
std::optional<platform::Path> createDayFolder(const std::string& appDataPath, const std::string& dateText);

// The current moment in UTC as "yyyy-MM-dd'T'HH:mm:ss'Z'", e.g. "2024-05-01T09:30:05Z":
// line 3 of the page record.
std::string archiveTimestamp();

// The page stem for a page whose archive timestamp is `timestamp`: the timestamp
// itself, unless the previous page of this process already had that timestamp; then
// "-2", "-3", ... is appended, so that two pages archived within one second never share
// their files. Line 3 keeps the bare timestamp. Thread-safe.
std::string uniquePageStem(const std::string& timestamp);

struct PagePaths {
  platform::Path screenshotFile;  // <day folder>/<stem>.png
  platform::Path pageRecord;      // <day folder>/<stem>.txt
  std::string screenshotId;       // <date text>/<stem>: line 2 of the page record
};

// Pure: touches no file.
PagePaths makePagePaths(const platform::Path& dayFolder, const std::string& dateText,
                        const std::string& pageStem);

}  // namespace lumaret

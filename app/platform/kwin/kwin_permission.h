// The right to capture windows on KDE Plasma. KWin serves its screenshot interface only to a
// program whose executable (/proc/PID/exe, by absolute path) is the Exec of an installed desktop
// file that lists the interface under X-KDE-DBUS-Restricted-Interfaces, and that KWin's service
// cache knows. The package installs such a file for its executable; a run from a source tree
// writes one for its own executable and has the cache rebuilt.
#pragma once

#include <filesystem>
#include <string>

namespace lumaret::kwin {

// The desktop entry that grants `executable` the screenshot interface. Hidden from menus.
std::string permissionEntry(const std::filesystem::path& executable);

// Where the entry for `executable` goes under the user's `dataHome`: one file per executable,
// so that two source trees never take each other's right.
std::filesystem::path permissionEntryPath(const std::filesystem::path& dataHome,
                                          const std::filesystem::path& executable);

// Whether an installed desktop file (the package's, in `dataDirs`, colon-separated as
// XDG_DATA_DIRS) already grants `executable` the right.
bool packageGrants(const std::string& dataDirs, const std::filesystem::path& executable);

// Makes sure the user's entry for `executable` is there and KWin's service cache knows it:
// writes it when it is missing or differs, then runs kbuildsycoca5 (kbuildsycoca6 where that is
// the tool). False with the reason when the file cannot be written or the tool does not run.
bool grantCapture(const std::filesystem::path& dataHome, const std::filesystem::path& executable,
                  std::string* error);

}  // namespace lumaret::kwin

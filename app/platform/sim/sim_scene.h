#pragma once
// Scene files: a simulated desktop written down as JSON, for tests and for running the
// application on the simulated desktop. Every key is optional.
//
// {
//   "clock": {
//     "now": "2024-05-01T09:30:05Z",      // UTC, whole seconds
//     "timeZone": "Europe/Berlin",        // the user's zone (IANA), default "UTC"
//     "locale": "de_DE"                   // the user's locale (ICU), default "en_US"
//   },
//   "bundle": {"identifier": "app.lumaret.Lumaret" | null, "path": "/Applications/Lumaret.app"},
//   "applicationSupport": "support",      // the user's application-support folder; a
//                                         // relative path is taken from the scene's folder
//   "applications": [
//     {"name": "Google Chrome", "pid": 501, "bundleIdentifier": "com.google.Chrome",
//      "accessibility": {...}}           // attributes of the application's accessibility
//                                         // element, in the form of sim_accessibility.cpp
//   ],
//   "windows": [                          // front to back
//     {
//       "number": 17,                     // window number (32-bit unsigned)
//       "pid": 501,                       // owning process; no such application = no owner
//       "title": "Example" | null,        // absent or null: the window has no title
//       "frame": [0, 25, 1280, 775],      // x, y, width, height in points
//       "onScreen": true,                 // false: minimised or hidden
//       "private": false,                 // true: a private (incognito) browser window
//       "inWindowList": true,             // false: no window-list entry at all
//       "windowListName": "Example" | null,  // kCGWindowName; absent: same as "title";
//                                         // null: the entry has no kCGWindowName key
//       "windowListExtra": {"kCGWindowNumber": "not a number"},  // raw values added to
//                                         // the entry: numbers, texts, booleans
//       "layer": 0,
//       "pixels": {"fill": "#336699"},    // or {"noise": 7}, or {"png": "page.png"}
//                                         // (relative to the scene's folder); "width" and
//                                         // "height" default to the frame's size
//       "otherWorkspace": false,          // true: on another workspace than the current one
//       "page": {                         // what the window shows to the desktop's families
//         "address": "https://example.com/", "title": "Example",  // (pages.h)
//         "text": ["A paragraph",         // the document's nodes in order: a text, a text
//                  {"text": "Read the \uFFFC now", "objects": ["manual"]},  // whose U+FFFCs
//                  {"password": "secret"},  // are its objects, a password field, or a group
//                  {"group": ["Inside an iframe"]}],  // (a container, an iframe's document)
//         "unreadable": "noMatchingFrame"  // or "browserNotReadable", "windowGone"
//       },
//       "pictureFailure": "stale",        // or "refused", "gone": its pictures fail so
//       "accessibility": {                // the window's accessibility element, added to
//         "AXChildren": [{"AXRole": "AXWebArea", "AXTitle": "Example",   // its owner's
//                         "AXURL": {"url": "https://example.com/"},      // "AXWindows";
//                         "AXChildren": ["Some text", "More text"]}]     // role AXWindow
//       }                                 // and AXFrame = frame unless given
//     }
//   ],
//   "failures": {
//     "enumeration": "The user declined TCCs",   // the shareable-content request fails
//     "applicationSupport": "No such folder",    // the application-support folder fails
//     "windowList": true,                         // the window list answers nothing
//     "capture": [17],                            // screenshots of these windows fail
//     "unwritable": ["support/lumaret"]           // creating/writing below these fails
//   }
// }
#include <string>

#include "../foundation.h"
#include "sim_desktop.h"

namespace lumaret::platform::sim {

// Adds the scene to `desktop` (applications and windows are appended). `baseFolder`
// resolves relative paths. A malformed scene is an error naming the offending key, and
// leaves the desktop as it was.
Status loadScene(SimDesktop& desktop, const std::string& json, const Path& baseFolder);
Status loadSceneFile(SimDesktop& desktop, const Path& file);

// "2024-05-01T09:30:05Z" as a date; nothing for any other form.
std::optional<Date> parseUTCTimestamp(std::string_view text);

}  // namespace lumaret::platform::sim

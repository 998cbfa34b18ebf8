#pragma once
// The window archivers: archive one browser window once (screenshot, similarity check,
// page record). Called by the capture pass, one window at a time, on the capture task.
//
// Contract with the pass: when a call returns, all its work on the window is done and
// both files, if any, are written and closed. The archivers read `record->window` and
// read and replace `record->prevImage`; they change nothing else and never touch the
// window table. A failure is returned, never thrown.
#include <memory>
#include <optional>
#include <string>

#include "capture/lumaret_error.h"
#include "capture/lumaret_window.h"
#include "platform/foundation.h"
#include "platform/screen_capture.h"

namespace lumaret {

// Nothing on success.
using ArchiveFailure = std::optional<LumaretError>;

// Google Chrome windows.
ArchiveFailure archiveChromeWindow(const platform::SCWindow& window, const std::string& dateText,
                                   const platform::Path& dayFolder, std::shared_ptr<LumaretWindow> record);
// Safari and Firefox windows.
ArchiveFailure archiveSafariWindow(const platform::SCWindow& window, const std::string& dateText,
                                   const platform::Path& dayFolder, std::shared_ptr<LumaretWindow> record);

}  // namespace lumaret

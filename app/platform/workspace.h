#pragma once
// NSWorkspace: opening addresses, revealing files, and the running applications.
#include <optional>
#include <string>
#include <vector>

#include "foundation.h"
#include "platform.h"

namespace lumaret::platform {

struct RunningApplication {
  std::optional<std::string> bundleIdentifier;
  pid_t processIdentifier = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens the address in the user's browser; false when it could not be opened.
  virtual bool openURL(const std::string& url) = 0;
  // Shows the file viewer with these items selected.
  virtual void activateFileViewerSelectingURLs(const std::vector<Path>& urls) = 0;
  // The current user's running applications, this one included.
  virtual std::vector<RunningApplication> runningApplications() = 0;
};
inline Workspace& sharedWorkspace() { return detail::family(&Platform::workspace, "Workspace"); }

}  // namespace lumaret::platform

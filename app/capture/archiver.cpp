#include "capture/archiver.h"

// Placeholder until the archivers arrive: archive nothing, fail never.
namespace lumaret {

ArchiveFailure archiveChromeWindow(const platform::SCWindow&, const std::string&, const platform::Path&,
                                   std::shared_ptr<LumaretWindow>) {
  return std::nullopt;
}

ArchiveFailure archiveSafariWindow(const platform::SCWindow&, const std::string&, const platform::Path&,
                                   std::shared_ptr<LumaretWindow>) {
  return std::nullopt;
}

}  // namespace lumaret

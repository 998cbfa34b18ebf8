// The accessibility family over AT-SPI, shaped like the tree the capture engine reads:
//
//   application (by process id)  "AXRole" "AXApplication", "AXTitle", "AXWindows"
//     window (AT-SPI frame)       "AXRole" "AXWindow", "AXTitle", "AXFrame" (screen extents),
//                                 "AXChildren": the web area on show, if any
//       web area (DOCUMENT_WEB)   "AXRole" "AXWebArea", "AXTitle" (name), "AXDescription",
//                                 "AXURL" (DocURL or URI), "AXChildren": its text runs
//         static text             "AXRole" "AXStaticText", "AXValue": one text run
//
// The web area on show is found with one Collection query, and its text with whole-text reads
// (embedded objects resolved in place): the element-by-element walk that the engine does over
// this tree costs nothing beyond that. Static-text elements carry their text and have no AT-SPI
// object of their own.
//
// Every application element starts a fresh look-up; the AT-SPI objects behind its elements live
// only as long as some handle does (one archiver call), never from one pass to the next.
#pragma once

#include <chrono>

#include "platform/accessibility.h"

namespace lumaret::linuxdesk {

class LinuxAccessibility final : public platform::Accessibility {
 public:
  bool isProcessTrusted() override;
  bool isProcessTrustedWithOptions(bool prompt) override;
  platform::AXUIElement createApplication(int32_t pid) override;
  platform::AXError copyAttributeNames(const platform::AXUIElement& element,
                                       std::vector<std::string>& names) override;
  platform::AXError copyAttributeValue(const platform::AXUIElement& element, std::string_view attribute,
                                       platform::AXAttributeValue& value) override;
};

}  // namespace lumaret::linuxdesk

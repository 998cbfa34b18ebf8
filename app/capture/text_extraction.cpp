#include "capture/text_extraction.h"

namespace lumaret {

std::string_view archiverLogCategory(ArchiverVariant variant) {
  return variant == ArchiverVariant::chrome ? "GetChromeContent" : "GetSafariContent";
}

std::string pageText(const std::vector<std::string>& textRuns) {
  std::string text;
  for (const std::string& run : textRuns) {
    text += ' ';
    text += run;
  }
  return text;
}

}  // namespace lumaret

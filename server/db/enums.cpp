#include "db/enums.h"

namespace lumaret::server {

std::string_view to_value(ResultType type) {
  switch (type) {
    case ResultType::OCR:
      return "ocr-text";
    case ResultType::AX:
      return "full-page-text";
    case ResultType::BOTH:
      break;
  }
  return "ocr-text+full-page-text";
}

std::string_view to_value(SortOption sort) {
  switch (sort) {
    case SortOption::LATEST:
      return "latest";
    case SortOption::OLDEST:
      return "oldest";
    case SortOption::RELEVANCE:
      break;
  }
  return "relevance";
}

std::string_view to_name(ResultType type) {
  switch (type) {
    case ResultType::OCR:
      return "OCR";
    case ResultType::AX:
      return "AX";
    case ResultType::BOTH:
      break;
  }
  return "BOTH";
}

std::string_view to_name(SortOption sort) {
  switch (sort) {
    case SortOption::LATEST:
      return "LATEST";
    case SortOption::OLDEST:
      return "OLDEST";
    case SortOption::RELEVANCE:
      break;
  }
  return "RELEVANCE";
}

SortOption get_sort_option(const std::optional<std::string>& value) {
  if (value == "latest") return SortOption::LATEST;
  if (value == "oldest") return SortOption::OLDEST;
  return SortOption::RELEVANCE;
}

}  // namespace lumaret::server
